import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ReadPendingException;
import java.nio.channels.WritePendingException;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;

/** Cancel, close with requests outstanding, and both of them racing completions. */
public final class CancelCloseTest {
    static final int ROUNDS = 300;

    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            String c = config.name() + ": ";
            Fixture.run(c + "cancel withdraws a parked read", () -> cancelParked(config));
            Fixture.run(c + "one read and one write at a time", () -> onePerDirection(config));
            for (boolean pooled : new boolean[] {false, true}) {
                String kind = pooled ? "late-bound read" : "read";
                Fixture.run(c + "cancel racing the completion of a " + kind, () -> cancelRace(config, pooled));
                Fixture.run(c + "close racing the completion of a " + kind, () -> closeRace(config, pooled));
            }
            Fixture.run(c + "close with a read and a write outstanding", () -> closeOutstanding(config));
        }
    }

    static void cancelParked(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            CompletableFuture<Integer> f = p.ch().read(ByteBuffer.allocateDirect(8));
            Fixture.check(!p.ch().cancelWrite(), "cancelled a write that was never made");
            Fixture.check(p.ch().cancelRead(), "parked read not withdrawn");
            Fixture.expect(CancellationException.class, Fixture.failure(f));
            Fixture.check(!p.ch().cancel(), "withdrew twice");
            // The direction is free again and the data that comes later is not lost.
            Fixture.writeFully(p.peer(), Fixture.pattern(5, 1));
            ByteBuffer b = ByteBuffer.allocate(8);
            Fixture.check(Fixture.get(p.ch().read(b)) == 5, "read after cancel");
        }
    }

    static void onePerDirection(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair(4096);
            CompletableFuture<Integer> r = p.ch().read(ByteBuffer.allocateDirect(8));
            expectThrown(ReadPendingException.class, () -> p.ch().read(ByteBuffer.allocate(8)));
            expectThrown(ReadPendingException.class, () -> p.ch().readPooled());
            CompletableFuture<Integer> w;
            ByteBuffer big = ByteBuffer.allocateDirect(1 << 20);
            do {
                w = p.ch().write(big.clear());
            } while (w.isDone());
            expectThrown(WritePendingException.class, () -> p.ch().write(ByteBuffer.allocate(8)));
            // The refused requests changed nothing: both outstanding ones still complete.
            Fixture.writeFully(p.peer(), new byte[3]);
            Fixture.check(Fixture.get(r) == 3, "read after refusals");
            Thread drain = new Thread(() -> {
                try {
                    Fixture.readAll(p.peer());
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            drain.start();
            Fixture.check(Fixture.get(w) > 0, "write after refusal");
            p.ch().close();
            drain.join();
        }
    }

    /**
     * The peer sends one numbered byte while the reader cancels. Either the
     * cancel wins (the byte is read by the next read) or the completion does;
     * never both, never neither, and no byte is lost or seen twice.
     */
    static void cancelRace(Fixture.Config config, boolean pooled) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            int cancelled = 0;
            byte expected = 0;
            try (Racer sender = new Racer()) {
                for (int i = 0; i < ROUNDS; i++) {
                    ByteBuffer one = ByteBuffer.allocateDirect(1);
                    CompletableFuture<?> f = pooled ? p.ch().readPooled() : p.ch().read(one);
                    byte value = (byte) i;
                    sender.fire(() -> p.peer().write(ByteBuffer.wrap(new byte[] {value})));
                    Racer.spin(i);
                    boolean withdrawn = p.ch().cancelRead();
                    sender.awaitDone();
                    if (withdrawn) {
                        cancelled++;
                        Fixture.expect(CancellationException.class, Fixture.failure(f));
                        f = pooled ? p.ch().readPooled() : p.ch().read(one);
                    } else {
                        Fixture.check(!f.isCompletedExceptionally(), "round " + i + ": not withdrawn, yet failed");
                    }
                    Fixture.check(readOne(p, f, one) == expected, "round " + i + " read another byte");
                    expected++;
                }
            }
            fx.awaitInUse(fx.landing(), "after the races");
            System.out.println("     " + cancelled + " of " + ROUNDS + " cancels won");
        }
    }

    static byte readOne(Fixture.Pair p, CompletableFuture<?> f, ByteBuffer one) throws Exception {
        Object v = Fixture.get(f);
        if (v instanceof Integer n) {
            Fixture.check(n == 1 && one.position() == 1, "one byte");
            return one.get(0);
        }
        ByteBuffer b = (ByteBuffer) v;
        Fixture.check(b.remaining() == 1, "one byte");
        byte got = b.get(0);
        p.ch().release(b);
        return got;
    }

    /** Close races a completion: the read ends either with its byte or with AsynchronousCloseException. */
    static void closeRace(Fixture.Config config, boolean pooled) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            int closedFirst = 0;
            try (Racer sender = new Racer()) {
                for (int i = 0; i < ROUNDS / 3; i++) {
                    Fixture.Pair p = fx.pair();
                    CompletableFuture<?> f = pooled ? p.ch().readPooled() : p.ch().read(ByteBuffer.allocateDirect(1));
                    sender.fire(() -> p.peer().write(ByteBuffer.wrap(new byte[] {7})));
                    Racer.spin(i);
                    p.ch().close();
                    sender.awaitDone();
                    try {
                        Object v = Fixture.get(f);
                        if (v instanceof ByteBuffer b) {
                            Fixture.check(b.remaining() == 1 && b.get(0) == 7, "byte read before the close");
                            p.ch().release(b);
                        } else {
                            Fixture.check((Integer) v == 1, "byte read before the close");
                        }
                    } catch (java.util.concurrent.ExecutionException e) {
                        Fixture.expect(AsynchronousCloseException.class, e.getCause());
                        closedFirst++;
                    }
                    Fixture.expect(ClosedChannelException.class, Fixture.failure(p.ch().read(ByteBuffer.allocate(1))));
                    p.peer().close();
                }
            }
            fx.awaitInUse(fx.landing(), "after the races");
            System.out.println("     " + closedFirst + " of " + ROUNDS / 3 + " closes came first");
        }
    }

    static void closeOutstanding(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair(4096);
            CompletableFuture<Throwable> readFailure = new CompletableFuture<>();
            p.ch().readPooled(null, new CompletionHandler<ByteBuffer, Object>() {
                public void completed(ByteBuffer b, Object a) {
                    readFailure.complete(null);
                }

                public void failed(Throwable t, Object a) {
                    readFailure.complete(t);
                }
            });
            // A pool buffer's worth of heap bytes: its pooled copy is held while parked.
            ByteBuffer heap = ByteBuffer.allocate(fx.port.pool().bufferSize());
            CompletableFuture<Integer> w;
            do {
                w = p.ch().write(heap.clear());
            } while (w.isDone());
            fx.awaitInUse(fx.landing() + 1, "a parked heap write holds its copy");
            p.ch().close();
            Fixture.expect(AsynchronousCloseException.class, Fixture.get(readFailure));
            Fixture.expect(AsynchronousCloseException.class, Fixture.failure(w));
            fx.awaitInUse(fx.landing(), "the parked write's copy was released");
            Fixture.check(!p.ch().isOpen(), "still open");
            p.ch().close(); // twice is harmless
            Fixture.expect(ClosedChannelException.class, Fixture.failure(p.ch().write(ByteBuffer.allocate(1))));
            Fixture.check(!p.ch().cancel(), "cancel after close");
            Fixture.readAll(p.peer()); // end of stream reaches the peer
        }
    }

    /**
     * A thread kept ready to run one action the moment it is fired, so that the
     * action and the firing thread's next step really overlap.
     */
    static final class Racer implements AutoCloseable {
        private volatile Action next;
        private volatile boolean done = true;
        private volatile boolean stop;
        private volatile Throwable failure;
        private final Thread thread = new Thread(this::loop, "racer");

        Racer() {
            thread.start();
        }

        void fire(Action a) {
            done = false;
            next = a;
        }

        void awaitDone() {
            while (!done) {
                Thread.onSpinWait();
            }
            if (failure != null) {
                throw new AssertionError("racing action failed", failure);
            }
        }

        /** A delay of 0 to about 40 microseconds, varied by round. */
        static void spin(int round) {
            long until = System.nanoTime() + (round % 17) * 2_500L;
            while (System.nanoTime() < until) {
                Thread.onSpinWait();
            }
        }

        private void loop() {
            while (!stop) {
                Action a = next;
                if (a == null) {
                    Thread.onSpinWait();
                    continue;
                }
                next = null;
                try {
                    a.run();
                } catch (Throwable t) {
                    failure = t;
                }
                done = true;
            }
        }

        @Override
        public void close() throws InterruptedException {
            stop = true;
            thread.join();
        }
    }

    interface Action {
        void run() throws Exception;
    }

    static void expectThrown(Class<? extends Throwable> type, Action a) throws Exception {
        try {
            a.run();
        } catch (Throwable t) {
            Fixture.expect(type, t);
            return;
        }
        throw new AssertionError("expected " + type.getSimpleName());
    }
}
