import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The layer under misuse, over loopback echo connections whose both ends are
 * channels of one port: on some connections the caller changes a read's
 * buffer while the read is outstanding, on others every read handler throws
 * (and the harvesters' uncaught-exception handler rethrows every other time).
 * On JDK 22 and later echo connections also send and receive through buffers
 * of shared arenas, and on others the owner closes a shared arena while a read
 * into it is parked (the read must fail, never store into the freed memory)
 * and tries a confined arena's buffer (refused when submitted).
 * Every other connection must keep echoing, checked byte for byte, and every
 * request must have exactly one outcome, shut-down included.
 *
 * <p>Arguments: [seconds] [connections] [harvesters]; defaults 2, 64, 3.
 */
public final class LayerStress {
    enum Kind { ECHO, DISTURBED, THROWING, ARENA_CLOSED }

    static final int MAX_MESSAGE = 4096;

    /** One request and the number of outcomes it had. */
    static final class Req {
        final AtomicInteger outcomes = new AtomicInteger();
    }

    final Queue<Req> requests = new ConcurrentLinkedQueue<>();
    final Queue<Req> refused = new ConcurrentLinkedQueue<>();
    final AtomicLong extraOutcomes = new AtomicLong();
    final AtomicLong faults = new AtomicLong();
    final AtomicLong reported = new AtomicLong();
    final AtomicLong corrupt = new AtomicLong();
    /** Reads whose arena was closed under them and failed, and confined buffers refused. */
    final AtomicLong arenaFailures = new AtomicLong();
    final AtomicLong confinedRefused = new AtomicLong();
    volatile boolean stopping;

    public static void main(String[] args) throws Exception {
        int seconds = args.length > 0 ? Integer.parseInt(args[0]) : 2;
        int connections = args.length > 1 ? Integer.parseInt(args[1]) : 64;
        int harvesters = args.length > 2 ? Integer.parseInt(args[2]) : 3;
        for (boolean shared : new boolean[] {false, true}) {
            String name = (shared ? "shared port" : "port per harvester") + ": " + connections
                    + " connections, " + harvesters + " harvesters, " + seconds + " s";
            Fixture.run(name, () -> new LayerStress().run(shared, seconds, connections, harvesters));
        }
    }

    void run(boolean shared, int seconds, int connections, int harvesters) throws Exception {
        AtomicInteger named = new AtomicInteger();
        CompletionPort.Builder b = CompletionPort.builder().harvesters(harvesters).sharedPort(shared)
                .threadFactory(r -> {
                    Thread t = new Thread(r, "stress-" + named.getAndIncrement());
                    t.setDaemon(true);
                    t.setUncaughtExceptionHandler((th, e) -> {
                        if (reported.incrementAndGet() % 2 == 0) {
                            throw new IllegalStateException("the uncaught-exception handler rethrows", e);
                        }
                    });
                    return t;
                });
        List<Conn> conns = new ArrayList<>();
        long[] half;
        try (Fixture fx = new Fixture(b)) {
            for (int i = 0; i < connections; i++) {
                SocketChannel[] c = fx.connect(0);
                // Closing a shared arena stops every thread for a moment: a few such connections.
                Kind kind = i % 8 == 3 ? Kind.DISTURBED : i % 8 == 6 ? Kind.THROWING
                        : i % 32 == 5 && Arenas.AVAILABLE ? Kind.ARENA_CLOSED : Kind.ECHO;
                Conn conn = new Conn(kind, fx.port.register(c[1]), fx.port.register(c[0]), i);
                conns.add(conn);
                fx.port.execute(conn::start);
            }
            Thread.sleep(seconds * 500L);
            half = rounds(conns);
            Thread.sleep(seconds * 500L);
            stopping = true;
            fx.port.shutdown();
        }
        long[] end = rounds(conns);
        for (Conn c : conns) {
            if (c.kind != Kind.DISTURBED) {
                Fixture.check(end[c.index] > half[c.index], c + " stalled: " + half[c.index] + " rounds at half time, "
                        + end[c.index] + " at the end");
            }
        }
        int unsettled = 0;
        for (Req r : requests) {
            if (r.outcomes.get() != 1) {
                unsettled++;
            }
        }
        for (Req r : refused) {
            Fixture.check(r.outcomes.get() == 0, "a refused request had an outcome");
        }
        Fixture.check(unsettled == 0 && extraOutcomes.get() == 0,
                unsettled + " requests without exactly one outcome of " + requests.size());
        Fixture.check(corrupt.get() == 0, corrupt.get() + " echoes differed from what was sent");
        Fixture.check(faults.get() > 0, "no disturbed read failed: the faults were never injected");
        Fixture.check(reported.get() > 0, "no handler's exception reached the uncaught-exception handler");
        if (Arenas.AVAILABLE) {
            Fixture.check(arenaFailures.get() > 0 && confinedRefused.get() > 0,
                    "the arenas were never closed under a read: " + arenaFailures.get() + " failed, "
                    + confinedRefused.get() + " refused");
        }
        long total = 0;
        for (long n : end) {
            total += n;
        }
        System.out.println("     " + requests.size() + " requests, " + total + " echo rounds, " + faults.get()
                + " disturbed reads failed, " + reported.get() + " exceptions reported, " + arenaFailures.get()
                + " reads failed on a closed arena, " + confinedRefused.get() + " confined buffers refused");
    }

    static long[] rounds(List<Conn> conns) {
        long[] r = new long[conns.size()];
        for (Conn c : conns) {
            r[c.index] = c.rounds.get();
        }
        return r;
    }

    /** A handler that counts the request's outcomes and passes the first one on. */
    abstract class Step implements CompletionHandler<Integer, Req> {
        Req begin() {
            Req r = new Req();
            requests.add(r);
            return r;
        }

        @Override
        public final void completed(Integer n, Req r) {
            if (r.outcomes.incrementAndGet() != 1) {
                extraOutcomes.incrementAndGet();
                return;
            }
            done(n);
        }

        @Override
        public final void failed(Throwable t, Req r) {
            if (r.outcomes.incrementAndGet() != 1) {
                extraOutcomes.incrementAndGet();
                return;
            }
            if (!(t instanceof AsynchronousCloseException || t instanceof ClosedChannelException)) {
                lost(t);
            }
        }

        abstract void done(int n);

        void lost(Throwable t) {
            System.out.println("unexpected failure: " + t);
            corrupt.incrementAndGet();
        }
    }

    /** A client channel that sends messages and checks their echoes, and its server end that echoes. */
    final class Conn {
        final Kind kind;
        final AsyncChannel client;
        final AsyncChannel server;
        final int index;
        final Random random;
        final AtomicLong rounds = new AtomicLong();
        final ByteBuffer serverBuf = ByteBuffer.allocateDirect(MAX_MESSAGE);
        ByteBuffer out;
        ByteBuffer in;
        byte[] sent;
        /** Buffers of a shared arena the connection keeps open, on JDK 22 and later. */
        final ByteBuffer arenaOut = Arenas.AVAILABLE ? Arenas.buffer(Arenas.shared(), MAX_MESSAGE) : null;
        final ByteBuffer arenaIn = Arenas.AVAILABLE ? Arenas.buffer(Arenas.shared(), MAX_MESSAGE) : null;

        Conn(Kind kind, AsyncChannel client, AsyncChannel server, int index) {
            this.kind = kind;
            this.client = client;
            this.server = server;
            this.index = index;
            this.random = new Random(index);
        }

        void start() {
            if (kind == Kind.DISTURBED) {
                disturb();
                return;
            }
            if (kind == Kind.ARENA_CLOSED) {
                closeUnderRead();
                return;
            }
            serverRead();
            send();
        }

        // ---- the server end: echo what arrives ----

        final Step serverRead = new Step() {
            @Override
            void done(int n) {
                if (n < 0) {
                    return;
                }
                serverBuf.flip();
                serverWrite();
            }
        };

        final Step serverWritten = new Step() {
            @Override
            void done(int n) {
                if (serverBuf.hasRemaining()) {
                    serverWrite();
                } else {
                    serverRead();
                }
            }
        };

        void serverRead() {
            if (!stopping) {
                server.read(serverBuf.clear(), serverRead.begin(), serverRead);
            }
        }

        void serverWrite() {
            server.write(serverBuf, serverWritten.begin(), serverWritten);
        }

        // ---- the client: one message, then its echo ----

        final Step written = new Step() {
            @Override
            void done(int n) {
                if (out.hasRemaining()) {
                    client.write(out, begin(), this);
                } else {
                    receive();
                }
            }
        };

        final Step received = new Step() {
            @Override
            void done(int n) {
                if (n < 0) {
                    return;
                }
                if (in.hasRemaining()) {
                    receive();
                } else {
                    byte[] got = new byte[in.flip().remaining()];
                    in.get(got);
                    if (!Arrays.equals(got, sent)) {
                        corrupt.incrementAndGet();
                    }
                    rounds.incrementAndGet();
                    send();
                }
                if (kind == Kind.THROWING) {
                    throw new RuntimeException("a handler that throws, on " + Conn.this);
                }
            }
        };

        void send() {
            if (stopping) {
                return;
            }
            sent = new byte[1 + random.nextInt(MAX_MESSAGE)];
            random.nextBytes(sent);
            int kinds = arenaOut != null ? 3 : 2;
            out = switch (random.nextInt(kinds)) {
                case 0 -> ByteBuffer.wrap(sent);
                case 1 -> ByteBuffer.allocateDirect(sent.length).put(sent).flip();
                default -> arenaOut.clear().put(sent).flip();
            };
            in = random.nextInt(kinds) == 2 ? arenaIn.clear().limit(sent.length) : ByteBuffer.allocate(sent.length);
            client.write(out, written.begin(), written);
        }

        void receive() {
            client.read(in, received.begin(), received);
        }

        // ---- a read whose buffer the caller changes while it is outstanding ----

        final Step disturbedRead = new Step() {
            @Override
            void done(int n) {
                disturb(); // the change was harmless this time
            }

            @Override
            void lost(Throwable t) {
                faults.incrementAndGet();
                disturb();
            }
        };

        final Step ignored = new Step() {
            @Override
            void done(int n) {
            }
        };

        void disturb() {
            if (stopping) {
                return;
            }
            ByteBuffer b = random.nextBoolean() ? ByteBuffer.allocate(64) : ByteBuffer.allocateDirect(64);
            client.read(b, disturbedRead.begin(), disturbedRead);
            switch (random.nextInt(3)) {
                case 0 -> b.limit(0);
                case 1 -> b.flip();
                default -> b.position(b.limit());
            }
            server.write(ByteBuffer.wrap(new byte[16]), ignored.begin(), ignored);
        }

        // ---- an arena closed while a read into it is parked ----

        /**
         * The read into the arena closed under it fails with the buffer's
         * exception; one served before the close (bytes left from an earlier
         * round) completes, its bytes stored while the arena was open.
         */
        final Step closedRead = new Step() {
            @Override
            void done(int n) {
                if (n >= 0) {
                    closeUnderRead();
                }
            }

            @Override
            void lost(Throwable t) {
                if (t instanceof IllegalStateException) {
                    arenaFailures.incrementAndGet();
                    closeUnderRead();
                } else {
                    super.lost(t);
                }
            }
        };

        void closeUnderRead() {
            if (stopping) {
                return;
            }
            rounds.incrementAndGet();
            Object confined = Arenas.confined();
            Req r = new Req();
            refused.add(r); // a refused call must never have an outcome
            try {
                client.read(Arenas.buffer(confined, 64), r, ignored);
                System.out.println("a confined arena's buffer was taken on " + this);
                corrupt.incrementAndGet();
            } catch (IllegalStateException e) {
                confinedRefused.incrementAndGet();
            }
            Arenas.close(confined);
            Object shared = Arenas.shared();
            client.read(Arenas.buffer(shared, 64), closedRead.begin(), closedRead);
            Arenas.close(shared); // the read is parked unless bytes were left from an earlier round
            server.write(ByteBuffer.wrap(new byte[16]), ignored.begin(), ignored);
        }

        @Override
        public String toString() {
            return kind + " connection " + index;
        }
    }
}
