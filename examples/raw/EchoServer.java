// EchoServer.java: a TCP echo server on one completion port of libqorasync,
// served by a few harvester threads; each connection alternates between one
// read and the write that sends those bytes back.
package demo.raw;

import com.qor.io.async.AsyncLibrary;
import com.qor.io.async.Iocb;
import java.io.IOException;
import java.lang.reflect.Method;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

public final class EchoServer implements AutoCloseable {
    private static final int BUFFER_SIZE = 64 * 1024;
    private static final int SLOTS = 32;
    private static final int WAIT_MILLIS = 100;
    private static final long END_OF_STREAM = 107;  // ENOTCONN: a transfer of 0 bytes

    /** One accepted socket; it has at most one request outstanding at a time. */
    private static final class Connection {
        final SocketChannel socket;  // kept referenced: the VM closes it otherwise
        final long channel;
        // The library reads and writes through the address: the field keeps the memory alive.
        final ByteBuffer memory = ByteBuffer.allocateDirect(BUFFER_SIZE);
        final long buffer = Iocb.addressOf(memory);
        final Iocb request = new Iocb(1);
        volatile boolean reading;
        volatile int pending;  // bytes read and not yet written back
        volatile int written;

        Connection(SocketChannel socket, long channel) {
            this.socket = socket;
            this.channel = channel;
        }
    }

    private final long port;
    private final ServerSocketChannel listener;
    private final Map<Long, Connection> connections = new ConcurrentHashMap<>();
    private final List<Thread> harvesters = new ArrayList<>();
    private final Thread acceptor;
    private final AtomicLong nextCallId = new AtomicLong();
    private volatile boolean stopping;

    public EchoServer(int harvesterThreads) throws IOException {
        port = AsyncLibrary.aio_newCompletionPort();
        listener = ServerSocketChannel.open();
        listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1024);
        for (int i = 0; i < harvesterThreads; i++) {
            Thread t = new Thread(this::harvest, "harvester-" + i);
            t.start();
            harvesters.add(t);
        }
        acceptor = new Thread(this::accept, "acceptor");
        acceptor.start();
    }

    public SocketAddress address() throws IOException {
        return listener.getLocalAddress();
    }

    private void accept() {
        try {
            while (!stopping) {
                SocketChannel socket = listener.accept();
                long channel = AsyncLibrary.aio_prepare2(descriptor(socket), port);
                Connection c = new Connection(socket, channel);
                connections.put(channel, c);
                startRead(c);
            }
        } catch (IOException e) {
            if (!stopping) e.printStackTrace();
        }
    }

    /** Waits on the port and carries each finished request on to the next. */
    private void harvest() {
        Iocb[] blocks = new Iocb[SLOTS];
        long[] addresses = new long[SLOTS];
        for (int i = 0; i < SLOTS; i++) {
            blocks[i] = new Iocb(1);
            addresses[i] = blocks[i].address();
        }
        while (!stopping) {
            int n = AsyncLibrary.aio_getioev3(addresses, SLOTS, WAIT_MILLIS, port);
            for (int i = 0; i < n; i++) {
                Iocb done = blocks[i];
                Connection c = connections.get(done.channel());
                if (c != null) finished(c, done.errorCode(), done.bytes());
                done.reset();
            }
        }
        for (Iocb b : blocks) b.close();
    }

    private void startRead(Connection c) {
        c.reading = true;
        c.request.reset().channel(c.channel).callId(nextCallId.incrementAndGet())
                .buffer(0, c.buffer, BUFFER_SIZE);
        submit(c, 1);
    }

    private void startWrite(Connection c) {
        c.reading = false;
        c.request.reset().channel(c.channel).callId(nextCallId.incrementAndGet())
                .buffer(0, c.buffer + c.written, c.pending - c.written);
        submit(c, 0);
    }

    /** Tries the request now; when it waits, its result comes through a harvester. */
    private void submit(Connection c, int isRead) {
        if (AsyncLibrary.aio_multiIO3(c.request.address(), 0, 1, isRead, false, true, false) == 0) {
            finished(c, c.request.errorCode(), c.request.bytes());
        }
    }

    private void finished(Connection c, long errorCode, long bytes) {
        if (errorCode != 0) {
            if (errorCode != END_OF_STREAM) {
                System.err.println("connection failed: " + AsyncLibrary.errorString((int) errorCode));
            }
            return;  // the client has gone; the channel is disposed of on close
        }
        if (c.reading) {
            c.pending = (int) bytes;
            c.written = 0;
            startWrite(c);
        } else {
            c.written += (int) bytes;
            if (c.written < c.pending) {
                startWrite(c);
            } else {
                startRead(c);
            }
        }
    }

    @Override
    public void close() throws IOException, InterruptedException {
        stopping = true;
        listener.close();
        acceptor.join();
        for (Thread t : harvesters) t.join();
        for (Connection c : connections.values()) {
            AsyncLibrary.aio_dispose(c.channel);
            c.socket.close();
            c.request.close();
        }
        AsyncLibrary.aio_closeport2(port);
    }

    private static int descriptor(SocketChannel socket) throws IOException {
        try {
            Method fdVal = Class.forName("sun.nio.ch.SelChImpl").getMethod("getFDVal");
            fdVal.setAccessible(true);
            return (Integer) fdVal.invoke(socket);
        } catch (ReflectiveOperationException e) {
            throw new IOException("run with --add-opens java.base/sun.nio.ch=ALL-UNNAMED", e);
        }
    }
}
