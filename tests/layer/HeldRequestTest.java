import com.qor.io.async.AsyncChannel;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.CompletionHandler;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.BiConsumer;

/**
 * Requests made by a delivery on a harvester wait until the harvester has
 * delivered its batch; requests from other threads go to the library at once.
 * Every request has exactly one outcome whatever happens to it while held.
 */
public final class HeldRequestTest {
    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            String c = config.name() + ": ";
            Fixture.run(c + "held on a harvester, at once elsewhere", () -> heldOnHarvester(config));
            Fixture.run(c + "a chain of held requests keeps the order of each channel", () -> chainOrder(config));
            for (Ending e : ENDINGS) {
                Fixture.run(c + "a held read " + e.name() + " has one outcome", () -> endHeld(config, e));
            }
            Fixture.run(c + "shut-down while a harvester holds a request", () -> shutdownWhileHeld(config));
            Fixture.run(c + "a delivery waits for its own requests' futures", () -> waitOnHarvester(config));
        }
    }

    /** What ends a held request before its harvester submits it. */
    record Ending(String name, BiConsumer<AsyncChannel, Object> end, Class<? extends Throwable> failure) {}

    static final Ending[] ENDINGS = {
        new Ending("cancelled", (ch, unused) -> Fixture.check(ch.cancelRead(), "held read not withdrawn"),
                CancellationException.class),
        new Ending("closed", (ch, unused) -> {
            try {
                ch.close();
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
        }, AsynchronousCloseException.class),
    };

    /** Records every outcome of one request. */
    static final class Outcomes implements CompletionHandler<Integer, Void> {
        final List<Object> seen = new ArrayList<>();
        final CountDownLatch first = new CountDownLatch(1);

        @Override
        public synchronized void completed(Integer n, Void a) {
            seen.add(n);
            first.countDown();
        }

        @Override
        public synchronized void failed(Throwable t, Void a) {
            seen.add(t);
            first.countDown();
        }

        synchronized Object only() throws InterruptedException {
            return seen.size() == 1 ? seen.get(0) : seen;
        }

        Object await() throws InterruptedException {
            Fixture.check(first.await(20, TimeUnit.SECONDS), "no outcome");
            Thread.sleep(50); // time for a second outcome to show
            return only();
        }
    }

    /** Runs {@code body} inside a delivery on a harvester of the fixture's port and waits for it. */
    static void onHarvester(Fixture fx, Fixture.Case body) throws Exception {
        Fixture.Pair trigger = fx.pair();
        CountDownLatch ran = new CountDownLatch(1);
        Throwable[] fault = new Throwable[1];
        trigger.ch().read(ByteBuffer.allocateDirect(1), null, new CompletionHandler<Integer, Void>() {
            @Override
            public void completed(Integer n, Void a) {
                try {
                    body.run();
                } catch (Throwable t) {
                    fault[0] = t;
                }
                ran.countDown();
            }

            @Override
            public void failed(Throwable t, Void a) {
                fault[0] = t;
                ran.countDown();
            }
        });
        Fixture.writeFully(trigger.peer(), new byte[1]);
        Fixture.check(ran.await(20, TimeUnit.SECONDS), "delivery on the harvester");
        if (fault[0] != null) {
            throw new AssertionError("in the delivery", fault[0]);
        }
    }

    static void heldOnHarvester(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            Fixture.writeFully(p.peer(), Fixture.pattern(10, 3));
            // Data is waiting, so a read from this thread is served before the call returns.
            ByteBuffer here = ByteBuffer.allocate(4);
            CompletableFuture<Integer> at = p.ch().read(here);
            Fixture.check(at.isDone() && Fixture.get(at) == 4, "read from a plain thread not served at once");
            List<CompletableFuture<Integer>> made = new ArrayList<>();
            ByteBuffer there = ByteBuffer.allocateDirect(6);
            onHarvester(fx, () -> {
                made.add(p.ch().read(there));
                Fixture.check(!made.get(0).isDone(), "read made during a batch completed before the batch ended");
            });
            Fixture.check(Fixture.get(made.get(0)) == 6, "held read");
            Fixture.check(Arrays.equals(Fixture.consumed(there.flip().position(6)),
                    Arrays.copyOfRange(Fixture.pattern(10, 3), 4, 10)), "held read's data");
        }
    }

    /**
     * On a harvester, a handler writes a numbered message and reads its echo,
     * again and again; the peer echoes. Every message comes back whole and in
     * order, each request has one outcome.
     */
    static void chainOrder(Fixture.Config config) throws Exception {
        int messages = 2000;
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            Thread echo = new Thread(() -> {
                try {
                    for (int i = 0; i < messages; i++) {
                        Fixture.writeFully(p.peer(), Fixture.readFully(p.peer(), 8));
                    }
                } catch (Exception e) {
                    // the test fails on the missing messages
                }
            });
            echo.setDaemon(true);
            echo.start();
            CompletableFuture<Integer> done = new CompletableFuture<>();
            ByteBuffer out = ByteBuffer.allocateDirect(8);
            ByteBuffer in = ByteBuffer.allocateDirect(8);
            CompletionHandler<Integer, Integer> chain = new CompletionHandler<>() {
                int outcomes;

                @Override
                public void completed(Integer n, Integer step) {
                    outcomes++;
                    int i = step / 2;
                    if (step % 2 == 0) {
                        // the write of message i is out: read its echo
                        if (out.hasRemaining()) {
                            p.ch().write(out, step, this);
                        } else {
                            p.ch().read(in.clear(), step + 1, this);
                        }
                    } else if (in.hasRemaining()) {
                        p.ch().read(in, step, this);
                    } else if (in.getLong(0) != i) {
                        done.completeExceptionally(new AssertionError("echo " + in.getLong(0) + " for " + i));
                    } else if (i + 1 == messages) {
                        done.complete(outcomes);
                    } else {
                        p.ch().write(out.clear().putLong(0, i + 1), step + 1, this);
                    }
                }

                @Override
                public void failed(Throwable t, Integer step) {
                    done.completeExceptionally(t);
                }
            };
            p.ch().write(out.putLong(0, 0), 0, chain);
            int outcomes = Fixture.get(done);
            Fixture.check(outcomes >= 2 * messages, "outcomes " + outcomes);
            echo.join(20_000);
        }
    }

    static void endHeld(Fixture.Config config, Ending ending) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            Fixture.writeFully(p.peer(), Fixture.pattern(5, 7));
            Outcomes held = new Outcomes();
            onHarvester(fx, () -> {
                p.ch().read(ByteBuffer.allocateDirect(8), null, held);
                ending.end().accept(p.ch(), null);
                Fixture.check(held.only() instanceof Throwable, "held read not ended at once: " + held.only());
            });
            Object outcome = held.await();
            Fixture.expect(ending.failure(), outcome instanceof Throwable t ? t : new AssertionError(outcome));
            if (p.ch().isOpen()) {
                // Withdrawn before it reached the library: the data is still there for the next read.
                ByteBuffer b = ByteBuffer.allocate(8);
                Fixture.check(Fixture.get(p.ch().read(b)) == 5, "read after the withdrawn held read");
            }
        }
    }

    /**
     * A delivery holds a read while the port shuts down: the harvester submits
     * it before it stops, and the shut-down then ends it with
     * AsynchronousCloseException: one outcome, nothing left behind.
     */
    static void shutdownWhileHeld(Fixture.Config config) throws Exception {
        Outcomes held = new Outcomes();
        Fixture fx = new Fixture(config.builder().get());
        try {
            Fixture.Pair p = fx.pair();
            Fixture.Pair quiet = fx.pair();
            CountDownLatch inDelivery = new CountDownLatch(1);
            p.ch().read(ByteBuffer.allocateDirect(1), null, new CompletionHandler<Integer, Void>() {
                @Override
                public void completed(Integer n, Void a) {
                    inDelivery.countDown();
                    quiet.ch().read(ByteBuffer.allocateDirect(8), null, held);
                    try {
                        Thread.sleep(200); // the shut-down starts meanwhile
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }

                @Override
                public void failed(Throwable t, Void a) {}
            });
            Fixture.writeFully(p.peer(), new byte[1]);
            Fixture.check(inDelivery.await(20, TimeUnit.SECONDS), "delivery on the harvester");
        } finally {
            fx.close();
        }
        Object outcome = held.await();
        Fixture.expect(AsynchronousCloseException.class, outcome instanceof Throwable t ? t : new AssertionError(outcome));
    }

    /**
     * A delivery on a harvester waits for the futures of requests it made: its
     * write, held for the end of the batch, and a read that parks until the
     * peer writes, which only the waiting harvester harvests on its own port.
     * Both waits end with the outcome; a wait whose time-out passes first ends
     * with TimeoutException and leaves the read outstanding.
     */
    static void waitOnHarvester(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            byte[] later = Fixture.pattern(3, 11);
            Thread peer = new Thread(() -> {
                try {
                    Thread.sleep(200); // the read has parked by then
                    Fixture.writeFully(p.peer(), later);
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            onHarvester(fx, () -> {
                int wrote = p.ch().write(ByteBuffer.wrap(new byte[] {7, 8})).get(10, TimeUnit.SECONDS);
                Fixture.check(wrote == 2, "held write: " + wrote);
                ByteBuffer b = ByteBuffer.allocate(8);
                CompletableFuture<Integer> read = p.ch().read(b);
                try {
                    read.get(50, TimeUnit.MILLISECONDS);
                    throw new AssertionError("read completed before the peer wrote");
                } catch (TimeoutException expected) {
                    // still outstanding
                }
                // A harvester that polls with timed waits leaves one wake-up behind, not one a wait.
                for (int i = 0; i < 100; i++) {
                    try {
                        read.get(1, TimeUnit.MILLISECONDS);
                    } catch (TimeoutException expected) {
                        // still outstanding
                    }
                }
                Fixture.check(read.getNumberOfDependents() <= 1, "dependents after 101 timed waits: "
                        + read.getNumberOfDependents());
                peer.start();
                Fixture.check(read.thenApply(n -> n * 10).join() == 30, "dependent stage of the parked read");
                Fixture.check(Arrays.equals(Fixture.consumed(b), later), "read's data");
            });
            peer.join();
            Fixture.check(Arrays.equals(Fixture.readFully(p.peer(), 2), new byte[] {7, 8}), "written bytes");
        }
    }
}
