package com.qor.bench;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;
import java.io.File;
import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import sun.misc.Unsafe;

/**
 * Echo server on the library's natives directly: one completion port per
 * harvester thread, control blocks and buffers allocated once per
 * connection, results that come back at once handled inline, the next read
 * submitted as soon as the echo is written.
 */
public final class EchoRaw {
    private static final Unsafe U = Servers.UNSAFE;
    private static final int CHANNEL = 0;
    private static final int CALL_ID = 8;
    private static final int ERROR_CODE = 16;
    private static final int BYTES = 24;
    private static final int COMPLETE = 40;
    private static final int BUF_ADDRESS = 48;
    private static final int BUF_LENGTH = 56;
    private static final int BLOCK = 64;  // header and one buffer entry
    private static final int SLOTS = 32;

    /** Connections by index; a call id is 2 + 2 * index + (1 for a write). */
    private static final Conn[] conns = new Conn[1 << 17];

    /** --defer 1: the next read waits until the harvester has handled its batch. */
    private static boolean defer;

    private EchoRaw() {}

    /** Connections whose next read the harvester submits after its batch. */
    private static final class Deferred {
        Conn[] items = new Conn[64];
        int size;

        void add(Conn c) {
            if (size == items.length) {
                items = java.util.Arrays.copyOf(items, size * 2);
            }
            items[size++] = c;
        }
    }

    private static final ThreadLocal<Deferred> DEFERRED = ThreadLocal.withInitial(Deferred::new);

    private static final class Conn {
        final SocketChannel socket;  // keeps the descriptor open
        final long chan;
        final long buf = U.allocateMemory(Servers.BUFFER);
        final long readBlock = U.allocateMemory(BLOCK);
        final long writeBlock = U.allocateMemory(BLOCK);
        long writeOff;
        long writeLen;

        Conn(SocketChannel socket, long chan, int index) {
            this.socket = socket;
            this.chan = chan;
            U.setMemory(readBlock, BLOCK, (byte) 0);
            U.setMemory(writeBlock, BLOCK, (byte) 0);
            // The library writes only the result fields of a request block,
            // so the read request is set up once for the connection's life.
            U.putLong(readBlock + CHANNEL, chan);
            U.putLong(readBlock + CALL_ID, 2L + 2L * index);
            U.putLong(readBlock + BUF_ADDRESS, buf);
            U.putLong(readBlock + BUF_LENGTH, Servers.BUFFER);
            U.putLong(writeBlock + CHANNEL, chan);
            U.putLong(writeBlock + CALL_ID, 3L + 2L * index);
        }

        void completed(boolean read, long error, long bytes, Deferred deferred) {
            if (error != 0 || bytes <= 0) {
                close();
                return;
            }
            if (read) {
                writeOff = 0;
                writeLen = bytes;
            } else {
                writeOff += bytes;
            }
            pump(deferred);
        }

        /** The deferred next read: the echo is out, read again. */
        void readNext() {
            writeOff = writeLen;
            pump(null);
        }

        /**
         * Writes what is left of the echo, then reads the next one, for as
         * long as each request completes at once; returns once one is parked.
         */
        void pump() {
            pump(null);
        }

        void pump(Deferred deferred) {
            for (;;) {
                while (writeOff < writeLen) {
                    U.putLong(writeBlock + BUF_ADDRESS, buf + writeOff);
                    U.putLong(writeBlock + BUF_LENGTH, writeLen - writeOff);
                    if (AsyncLibrary.aio_multiIO3(writeBlock, 0, 1, 0, false, true, false) == 1) {
                        return;
                    }
                    long bytes = U.getLong(writeBlock + BYTES);
                    if (U.getLong(writeBlock + ERROR_CODE) != 0 || bytes <= 0) {
                        close();
                        return;
                    }
                    writeOff += bytes;
                }
                if (defer && deferred != null) {
                    deferred.add(this);
                    return;
                }
                if (AsyncLibrary.aio_multiIO3(readBlock, 0, 1, 1, false, true, false) == 1) {
                    return;
                }
                long bytes = U.getLong(readBlock + BYTES);
                if (U.getLong(readBlock + ERROR_CODE) != 0 || bytes <= 0) {
                    close();
                    return;
                }
                writeOff = 0;
                writeLen = bytes;
            }
        }

        void close() {
            AsyncLibrary.aio_dispose(chan);
            try {
                socket.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }
    }

    private static void harvest(long port) {
        long[] slots = new long[SLOTS];
        for (int i = 0; i < SLOTS; i++) {
            slots[i] = U.allocateMemory(BLOCK);
            U.setMemory(slots[i], BLOCK, (byte) 0);
        }
        Deferred deferred = DEFERRED.get();
        for (;;) {
            int n = AsyncLibrary.aio_getioev3(slots, SLOTS, deferred.size > 0 ? 0 : 1000, port);
            int earlier = deferred.size;
            for (int i = 0; i < earlier; i++) {
                deferred.items[i].readNext();
            }
            System.arraycopy(deferred.items, earlier, deferred.items, 0, deferred.size - earlier);
            deferred.size -= earlier;
            for (int i = 0; i < n; i++) {
                long block = slots[i];
                long callId = U.getLong(block + CALL_ID);
                long error = U.getLong(block + ERROR_CODE);
                long bytes = U.getLong(block + BYTES);
                U.putLong(block + COMPLETE, 0);
                conns[(int) ((callId - 2) >> 1)].completed((callId & 1) == 0, error, bytes, deferred);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        defer = Servers.intArg(args, "--defer", 0) == 1;
        AsyncLibrary.loadDefault();
        AsyncLibrary.aio_init(0, AsyncException.class);
        if (new File("traceaio.txt").isFile()) {
            System.err.println("EchoRaw: warning: tracing is on (traceaio.txt is a file)");
        }
        long[] ports = new long[threads];
        for (int i = 0; i < threads; i++) {
            long port = AsyncLibrary.aio_newCompletionPort();
            ports[i] = port;
            Thread t = new Thread(() -> harvest(port), "harvester-" + i);
            t.start();
        }
        ServerSocketChannel server = ServerSocketChannel.open();
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(Servers.address(args), 4096);
        for (int next = 0;; next++) {
            SocketChannel ch = server.accept();
            Servers.tune(ch);
            long chan = AsyncLibrary.aio_prepare2(Servers.fd(ch), ports[next % threads]);
            Conn c = new Conn(ch, chan, next);
            conns[next] = c;
            c.pump();  // the first read; parked, it belongs to the harvester
        }
    }
}
