package com.qor.bench;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;
import com.qor.io.async.Iocb;
import java.io.File;
import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * Echo server on the library's natives directly: one completion port per
 * harvester thread, control blocks ({@link Iocb}, the binding's own memory
 * access) and buffers allocated once per connection, results that come back
 * at once handled inline.
 *
 * <p>When the next read is submitted is the one choice that matters on
 * request/response traffic (--next-read):
 * <ul>
 * <li>{@code batch} (default): after the harvester has handled the whole
 *   batch of completions of one wait. By then the peer has usually answered,
 *   so the read is served at once instead of failing, parking and coming
 *   back through the next wait.
 * <li>{@code wait}: after the next wait returns (that wait does not block
 *   while reads are owed).
 * <li>{@code idle}: when a wait completes nothing (the harvester has
 *   nothing else to do), or after {@value #MAX_AGE} rounds at the latest.
 * <li>{@code now}: as soon as the echo is written, as the library's own
 *   submission would.
 * </ul>
 * A read served at once is echoed and followed by the next read, at most
 * {@value #BURST} times in a row; then the connection waits for the next
 * round of the loop, so one connection's pipelined data cannot keep the
 * harvester from the others.
 */
public final class EchoRaw {
    private static final int SLOTS = 32;
    /** Reads served at once in a row before the connection yields to the others. */
    private static final int BURST = 8;

    private static final int NOW = 0;
    private static final int BATCH = 1;
    private static final int WAIT = 2;
    private static final int IDLE = 3;
    /** Mode idle: rounds an owed read may wait for a round that completes nothing. */
    private static final int MAX_AGE = 4;

    /** Connections by index; a call id is 2 + 2 * index + (1 for a write). */
    private static final Conn[] conns = new Conn[1 << 17];

    private static int mode = BATCH;
    /** --spin-ns: CPU time spent on each echo before it is written, to see how the throughput answers it. */
    private static long spinNanos;

    private EchoRaw() {}

    /** Connections whose next read is owed, in the order they became due. */
    private static final class Owed {
        Conn[] items = new Conn[64];
        long[] since = new long[64];
        int size;
        long round;  // mode idle: the harvester's round, stamped on each entry

        void add(Conn c) {
            if (size == items.length) {
                items = java.util.Arrays.copyOf(items, size * 2);
                since = java.util.Arrays.copyOf(since, size * 2);
            }
            since[size] = round;
            items[size++] = c;
        }
    }

    private static final class Conn {
        final SocketChannel socket;  // keeps the descriptor open
        final long chan;
        final ByteBuffer data = ByteBuffer.allocateDirect(Servers.BUFFER);  // referenced for the buffer's life
        final long buf = Iocb.addressOf(data);
        final Iocb read = new Iocb(1);
        final Iocb write = new Iocb(1);
        long writeOff;
        long writeLen;
        boolean closed;

        Conn(SocketChannel socket, long chan, int index) {
            this.socket = socket;
            this.chan = chan;
            // The library writes only the result fields of a request block,
            // so the read request is set up once for the connection's life.
            read.channel(chan).callId(2L + 2L * index).buffer(0, buf, Servers.BUFFER);
            write.channel(chan).callId(3L + 2L * index);
        }

        /** A completion from the harvest; the next read, once due, goes on {@code owed}. */
        void completed(boolean read, long error, long bytes, Owed owed) {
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
            if (writeOut()) {
                if (mode == NOW) {
                    readLoop(owed);
                } else {
                    owed.add(this);
                }
            }
        }

        /**
         * Writes what is left of the echo while writes complete at once.
         * Returns true when all is out (the next read is due), false when a
         * write is parked or the connection ended.
         */
        boolean writeOut() {
            if (spinNanos > 0) {
                spin();
            }
            while (writeOff < writeLen) {
                write.buffer(0, buf + writeOff, writeLen - writeOff);
                if (AsyncLibrary.aio_multiIO3(write.address(), 0, 1, 0, false, true, false) == 1) {
                    return false;
                }
                long bytes = write.bytes();
                if (write.errorCode() != 0 || bytes <= 0) {
                    close();
                    return false;
                }
                writeOff += bytes;
            }
            return true;
        }

        /**
         * Submits the next read. Served at once: echoes it and returns true
         * when the echo is out and another read is due. Parked, or the
         * connection ended: false.
         */
        private static void spin() {
            long until = System.nanoTime() + spinNanos;
            while (System.nanoTime() < until) {
                Thread.onSpinWait();
            }
        }

        boolean readOnce() {
            if (AsyncLibrary.aio_multiIO3(read.address(), 0, 1, 1, false, true, false) == 1) {
                return false;
            }
            long bytes = read.bytes();
            if (read.errorCode() != 0 || bytes <= 0) {
                close();
                return false;
            }
            writeOff = 0;
            writeLen = bytes;
            return writeOut();
        }

        /**
         * Reads and echoes while reads are served at once, up to the burst;
         * then the next read is owed to a later round. Staying on a
         * connection whose data keeps coming saves wake-ups (large pipelined
         * messages); the bound keeps the others from starving.
         */
        void readLoop(Owed owed) {
            for (int i = 0; i < BURST; i++) {
                if (!readOnce()) {
                    return;
                }
            }
            owed.add(this);
        }

        void close() {
            if (closed) {
                return;
            }
            closed = true;
            AsyncLibrary.aio_dispose(chan);
            try {
                socket.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }
    }

    private static void harvest(long port) {
        Iocb[] blocks = new Iocb[SLOTS];
        long[] slots = new long[SLOTS];
        for (int i = 0; i < SLOTS; i++) {
            blocks[i] = new Iocb(1);
            slots[i] = blocks[i].address();
        }
        Owed owed = new Owed();   // reads due now
        Owed later = new Owed();  // reads due in the next round
        if (mode == IDLE) {
            harvestIdle(port, blocks, slots);
            return;
        }
        for (;;) {
            // Never block while reads are owed: they could be served at once.
            int n = AsyncLibrary.aio_getioev3(slots, SLOTS, owed.size + later.size > 0 ? 0 : 1000, port);
            if (mode == WAIT) {
                // The reads of the last round's batch are due now, before this batch's.
                Owed t = owed;
                owed = later;
                later = t;
            }
            Owed batch = mode == WAIT ? later : owed;
            for (int i = 0; i < n; i++) {
                Iocb block = blocks[i];
                long callId = block.callId();
                long error = block.errorCode();
                long bytes = block.bytes();
                block.complete(0);
                conns[(int) ((callId - 2) >> 1)].completed((callId & 1) == 0, error, bytes, batch);
            }
            // Each owed read once; one served at once owes its next read to the next round.
            int due = owed.size;
            Conn[] items = owed.items;
            owed.size = 0;
            for (int i = 0; i < due; i++) {
                Conn c = items[i];
                items[i] = null;
                c.readLoop(later);
            }
            if (mode != WAIT) {
                Owed t = owed;
                owed = later;
                later = t;
            }
        }
    }

    /** Mode idle: owed reads go in when a wait completes nothing, or once they are old. */
    private static void harvestIdle(long port, Iocb[] blocks, long[] slots) {
        Owed owed = new Owed();
        Conn[] sweep = new Conn[64];
        for (long round = 0;; round++) {
            int n = AsyncLibrary.aio_getioev3(slots, SLOTS, owed.size > 0 ? 0 : 1000, port);
            owed.round = round;
            for (int i = 0; i < n; i++) {
                Iocb block = blocks[i];
                long callId = block.callId();
                long error = block.errorCode();
                long bytes = block.bytes();
                block.complete(0);
                conns[(int) ((callId - 2) >> 1)].completed((callId & 1) == 0, error, bytes, owed);
            }
            int cut = 0;
            if (n == 0) {
                cut = owed.size;
            } else {
                while (cut < owed.size && owed.since[cut] <= round - MAX_AGE) {
                    cut++;
                }
            }
            if (cut == 0) {
                continue;
            }
            if (sweep.length < cut) {
                sweep = new Conn[owed.items.length];
            }
            System.arraycopy(owed.items, 0, sweep, 0, cut);
            System.arraycopy(owed.items, cut, owed.items, 0, owed.size - cut);
            System.arraycopy(owed.since, cut, owed.since, 0, owed.size - cut);
            java.util.Arrays.fill(owed.items, owed.size - cut, owed.size, null);
            owed.size -= cut;
            for (int i = 0; i < cut; i++) {
                Conn c = sweep[i];
                sweep[i] = null;
                if (c.readOnce()) {
                    owed.add(c);
                }
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        String m = Servers.arg(args, "--next-read", "batch");
        mode = switch (m) {
            case "now" -> NOW;
            case "batch" -> BATCH;
            case "wait" -> WAIT;
            case "idle" -> IDLE;
            default -> throw new IllegalArgumentException("--next-read now|batch|wait|idle, not " + m);
        };
        spinNanos = Servers.intArg(args, "--spin-ns", 0);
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
            // The first reads, from the acceptor, until one parks: from then on
            // the connection belongs to its harvester.
            while (c.readOnce()) {
                // echoed at once; read again
            }
        }
    }
}
