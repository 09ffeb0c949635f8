import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/** Where harvesters run (own threads, a factory's, an executor's), tasks on them, and their wake-up. */
public final class PortThreadsTest {
    /** A wait time-out no test may wait out: whatever ends within the watchdog was woken. */
    static final int NEVER_MILLIS = 600_000;

    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            String c = config.name() + ": ";
            Fixture.run(c + "harvesters run on the factory's threads", () -> factoryThreads(config));
            Fixture.run(c + "harvester loops run as tasks of the harvest executor", () -> harvestOn(config));
            Fixture.run(c + "an idle harvester is woken for a task and for shutdown", () -> wakeUp(config));
            Fixture.run(c + "every task accepted while shutdown races runs exactly once", () -> shutdownRace(config));
        }
        Fixture.run("a harvest executor with fewer threads than harvesters still shuts down", PortThreadsTest::starvedExecutor);
        Fixture.run("tasks given before start run after it; after shutdown execute refuses", PortThreadsTest::lifeOfTasks);
        Fixture.run("a harvester whose thread begins after the shut-down runs the tasks queued before it",
                PortThreadsTest::lateThread);
        for (boolean rethrow : new boolean[] {false, true}) {
            String ueh = rethrow ? "a rethrowing" : "a recording";
            Fixture.run("a throwing task goes to " + ueh + " uncaught-exception handler, the harvester lives",
                    () -> throwingTask(rethrow));
        }
        Fixture.run("deliveries nested too deeply move to the port's harvesters", PortThreadsTest::deepNesting);
        Fixture.run("on a harvester, deliveries nested too deeply stay on that harvester",
                PortThreadsTest::deepNestingOnHarvester);
        Fixture.run("a delivery at the nesting bound waits for a read that parks",
                PortThreadsTest::waitAtTheBound);
    }

    static void factoryThreads(Fixture.Config config) throws Exception {
        Set<Thread> made = ConcurrentHashMap.newKeySet();
        ThreadFactory factory = r -> {
            Thread t = new Thread(r, "made-" + made.size());
            t.setDaemon(true);
            made.add(t);
            return t;
        };
        try (Fixture fx = new Fixture(config.builder().get().threadFactory(factory))) {
            Fixture.check(made.size() == 2, "threads made: " + made.size());
            Fixture.check(!fx.port.isHarvesterThread(), "the test's thread counts as a harvester");
            Ran ran = readOnHarvester(fx);
            Fixture.check(made.contains(ran.thread), "handler ran on " + ran.thread.getName());
            Fixture.check(ran.harvester, "isHarvesterThread false in a handler on a harvester");
            Ran task = task(fx.port);
            Fixture.check(made.contains(task.thread) && task.harvester, "task ran on " + task.thread.getName());
        }
    }

    static void harvestOn(Fixture.Config config) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2, named("pool"));
        try {
            try (Fixture fx = new Fixture(config.builder().get().harvestOn(pool))) {
                Ran ran = readOnHarvester(fx);
                Fixture.check(ran.thread.getName().startsWith("pool-") && ran.harvester,
                        "handler ran on " + ran.thread.getName());
                Ran task = task(fx.port);
                Fixture.check(task.thread.getName().startsWith("pool-") && task.harvester,
                        "task ran on " + task.thread.getName());
            }
            // The loops ended with shutdown: both threads take other work again, and are no harvesters.
            CountDownLatch both = new CountDownLatch(2);
            CountDownLatch release = new CountDownLatch(1);
            for (int i = 0; i < 2; i++) {
                pool.execute(() -> {
                    both.countDown();
                    await(release);
                });
            }
            boolean free = both.await(20, TimeUnit.SECONDS);
            release.countDown();
            Fixture.check(free, "the executor's threads are still held after shutdown");
        } finally {
            pool.shutdownNow();
        }
    }

    static void starvedExecutor() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(1, named("one"));
        try {
            CompletionPort port = CompletionPort.builder().harvesters(2).harvestOn(pool).build().start();
            within("shutdown", port::shutdown);
        } finally {
            pool.shutdownNow();
        }
    }

    static void wakeUp(Fixture.Config config) throws Exception {
        Fixture fx = new Fixture(config.builder().get().pollMillis(NEVER_MILLIS));
        boolean closed = false;
        try {
            Thread.sleep(50); // both harvesters are in their wait by now, or soon are
            within("a task", () -> task(fx.port));
            within("shutdown", fx::close);
            closed = true;
        } finally {
            if (!closed) {
                fx.close();
            }
        }
    }

    static void shutdownRace(Fixture.Config config) throws Exception {
        // The window between execute's look at the port and its queueing is short: race it a few times.
        for (int round = 0; round < 8; round++) {
            shutdownRaceOnce(config, "round " + round + ": ");
        }
    }

    static void shutdownRaceOnce(Fixture.Config config, String round) throws Exception {
        Fixture fx = new Fixture(config.builder().get());
        AtomicLong accepted = new AtomicLong();
        AtomicLong ran = new AtomicLong();
        AtomicLong refused = new AtomicLong();
        List<Throwable> failures = new java.util.concurrent.CopyOnWriteArrayList<>();
        Thread[] submitters = new Thread[2];
        for (int i = 0; i < submitters.length; i++) {
            submitters[i] = new Thread(() -> {
                try {
                    while (true) {
                        fx.port.execute(ran::incrementAndGet);
                        accepted.incrementAndGet();
                    }
                } catch (RejectedExecutionException e) {
                    refused.incrementAndGet();
                } catch (Throwable t) {
                    failures.add(t);
                }
            });
            submitters[i].start();
        }
        while (accepted.get() < 10_000) {
            Thread.sleep(1);
        }
        within("shutdown", fx::close);
        for (Thread submitter : submitters) {
            submitter.join(20_000);
        }
        Fixture.check(failures.isEmpty(), round + "execute threw " + failures);
        Fixture.check(refused.get() == submitters.length, round + refused.get() + " submitters refused");
        Fixture.check(ran.get() == accepted.get(), round + ran.get() + " tasks ran of " + accepted.get() + " accepted");
    }

    static void lifeOfTasks() throws Exception {
        CompletionPort port = CompletionPort.builder().harvesters(1).build();
        Ran early = new Ran();
        CountDownLatch done = new CountDownLatch(1);
        port.execute(() -> {
            early.record(port);
            done.countDown();
        });
        Fixture.check(done.getCount() == 1, "a task ran before start");
        port.start();
        Fixture.check(done.await(20, TimeUnit.SECONDS) && early.harvester, "the early task did not run on a harvester");
        port.shutdown();
        try {
            port.execute(() -> { });
            throw new AssertionError("execute accepted a task after shutdown");
        } catch (RejectedExecutionException expected) {
            // as documented
        }
    }

    /**
     * The thread of a port's own harvester may begin after the port was
     * shut down (a loaded machine): its loop still runs, and so do the tasks
     * queued before the shut-down, more than one round of them, on it and
     * not on the thread that shut the port down.
     */
    static void lateThread() throws Exception {
        ThreadFactory late = r -> {
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(300);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                r.run();
            }, "late-harvester");
            t.setDaemon(true);
            return t;
        };
        CompletionPort port = CompletionPort.builder().harvesters(1).threadFactory(late).build().start();
        List<Thread> where = new java.util.concurrent.CopyOnWriteArrayList<>();
        int tasks = 200; // beyond what one round of the loop runs
        for (int i = 0; i < tasks; i++) {
            port.execute(() -> where.add(Thread.currentThread()));
        }
        port.shutdown();
        Fixture.check(where.size() == tasks, where.size() + " of " + tasks + " tasks ran");
        for (Thread t : where) {
            Fixture.check(t.getName().equals("late-harvester"), "a task ran on " + t.getName());
        }
    }

    static void throwingTask(boolean rethrow) throws Exception {
        List<Throwable> reported = new java.util.concurrent.CopyOnWriteArrayList<>();
        ThreadFactory factory = r -> {
            Thread t = new Thread(r, "ueh");
            t.setDaemon(true);
            t.setUncaughtExceptionHandler((th, e) -> {
                reported.add(e);
                if (rethrow) {
                    throw new IllegalStateException("the handler rethrows", e);
                }
            });
            return t;
        };
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1).threadFactory(factory))) {
            RuntimeException boom = new RuntimeException("task failed");
            fx.port.execute(() -> {
                throw boom;
            });
            Ran after = task(fx.port);
            Fixture.check(after.thread.getName().equals("ueh"), "next task ran on " + after.thread.getName());
            Fixture.check(reported.equals(List.of(boom)), "reported: " + reported);
            // The harvester still harvests.
            Fixture.check(readOnHarvester(fx).harvester, "read after the failed task");
        }
    }

    static void deepNesting() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            int reads = AsyncChannel.MAX_NESTED_DELIVERIES + 4;
            Fixture.writeFully(p.peer(), new byte[reads]);
            Thread.sleep(50); // every byte is readable at once
            ReadChain chain = new ReadChain(fx, p, reads);
            chain.start();
            chain.await();
            Thread self = Thread.currentThread();
            int max = AsyncChannel.MAX_NESTED_DELIVERIES;
            for (int i = 0; i < reads; i++) {
                boolean nested = i < max;
                Fixture.check(nested ? chain.where[i] == self : chain.onHarvester[i],
                        "delivery " + i + " ran on " + chain.where[i].getName());
            }
        }
    }

    /**
     * A chain of reads served at once, begun by a delivery on the channel's
     * harvester, nests past the bound again and again; with two harvesters
     * every delivery still runs on the one whose port holds the channel.
     */
    static void deepNestingOnHarvester() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(2))) {
            Fixture.Pair p = fx.pair();
            int reads = 40 * AsyncChannel.MAX_NESTED_DELIVERIES;
            ReadChain chain = new ReadChain(fx, p, reads);
            chain.start(); // parks: the chain begins on the harvester
            Thread.sleep(20);
            Fixture.writeFully(p.peer(), new byte[reads]);
            chain.await();
            Thread first = chain.where[0];
            Fixture.check(first.getName().startsWith("qorasync-harvester"), "first delivery on " + first);
            for (int i = 1; i < reads; i++) {
                Fixture.check(chain.where[i] == first, "delivery " + i + " ran on " + chain.where[i].getName()
                        + ", the chain began on " + first.getName());
            }
        }
    }

    // ---- helpers ----

    /** One-byte reads, each made by the handler of the one before; records where each delivery ran. */
    static final class ReadChain implements CompletionHandler<Integer, Void> {
        final Thread[] where;
        final boolean[] onHarvester;
        private final Fixture fx;
        private final Fixture.Pair p;
        private final CountDownLatch done = new CountDownLatch(1);
        private final AtomicInteger n = new AtomicInteger();
        private final ByteBuffer one = ByteBuffer.allocateDirect(1);

        ReadChain(Fixture fx, Fixture.Pair p, int reads) {
            this.fx = fx;
            this.p = p;
            where = new Thread[reads];
            onHarvester = new boolean[reads];
        }

        void start() {
            p.ch().read(one, null, this);
        }

        void await() throws InterruptedException {
            Fixture.check(done.await(20, TimeUnit.SECONDS) && n.get() == where.length, "reads done: " + n.get());
        }

        @Override
        public void completed(Integer r, Void a) {
            int i = n.getAndIncrement();
            where[i] = Thread.currentThread();
            onHarvester[i] = fx.port.isHarvesterThread();
            if (i + 1 < where.length) {
                p.ch().read(one.clear(), null, this);
            } else {
                done.countDown();
            }
        }

        @Override
        public void failed(Throwable e, Void a) {
            e.printStackTrace();
            done.countDown();
        }
    }

    /** Where something ran. */
    static final class Ran {
        volatile Thread thread;
        volatile boolean harvester;

        void record(CompletionPort port) {
            harvester = port.isHarvesterThread();
            thread = Thread.currentThread();
        }
    }

    /** Runs a task through execute() and reports where it ran. */
    static Ran task(CompletionPort port) throws Exception {
        Ran ran = new Ran();
        CompletableFuture<Void> done = new CompletableFuture<>();
        port.execute(() -> {
            ran.record(port);
            done.complete(null);
        });
        Fixture.get(done);
        return ran;
    }

    /** A read parked on a fresh pair, completed by the peer's write; reports where its handler ran. */
    static Ran readOnHarvester(Fixture fx) throws Exception {
        Fixture.Pair p = fx.pair();
        Ran ran = new Ran();
        CompletableFuture<Integer> done = new CompletableFuture<>();
        p.ch().read(ByteBuffer.allocateDirect(8), null, new CompletionHandler<Integer, Void>() {
            @Override
            public void completed(Integer r, Void a) {
                ran.record(fx.port);
                done.complete(r);
            }

            @Override
            public void failed(Throwable e, Void a) {
                done.completeExceptionally(e);
            }
        });
        Fixture.writeFully(p.peer(), new byte[3]);
        Fixture.check(Fixture.get(done) == 3, "read");
        return ran;
    }

    static ThreadFactory named(String prefix) {
        AtomicInteger next = new AtomicInteger();
        return r -> {
            Thread t = new Thread(r, prefix + "-" + next.getAndIncrement());
            t.setDaemon(true);
            return t;
        };
    }

    /**
     * Reads of one byte that complete at once, each delivered inside the
     * last, up to the nesting bound; there a handler waits for a read that
     * parks. Its completion comes from the wait's own harvest and, that deep,
     * is put off for the harvester's next pass: the wait must run it all the
     * same, or it never ends.
     */
    static void waitAtTheBound() throws Exception {
        int depth = AsyncChannel.MAX_NESTED_DELIVERIES;
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1).holdRequests(false))) {
            Fixture.Pair p = fx.pair();
            CompletableFuture<Integer> waited = new CompletableFuture<>();
            ByteBuffer one = ByteBuffer.allocateDirect(1);
            Thread writer = new Thread(() -> {
                try {
                    Thread.sleep(100); // the waiting read has parked by then
                    Fixture.writeFully(p.peer(), new byte[] {42});
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            p.ch().read(one, 1, new CompletionHandler<Integer, Integer>() {
                @Override
                public void completed(Integer n, Integer level) {
                    if (level < depth) {
                        p.ch().read(one.clear(), level + 1, this); // data waiting: completes at once, nested
                        return;
                    }
                    writer.start();
                    try {
                        waited.complete(p.ch().read(ByteBuffer.allocate(4)).get(20, TimeUnit.SECONDS));
                    } catch (Exception e) {
                        waited.completeExceptionally(e);
                    }
                }

                @Override
                public void failed(Throwable t, Integer level) {
                    waited.completeExceptionally(t);
                }
            });
            Fixture.writeFully(p.peer(), new byte[depth]); // one byte for each level, the first parked
            Fixture.check(Fixture.get(waited) == 1, "the read the deepest handler waited for");
            writer.join();
        }
    }

    static void await(CountDownLatch l) {
        try {
            l.await(20, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** Runs {@code c} on a thread of its own and fails with "hung" if it has not ended within the watchdog. */
    static void within(String what, Fixture.Case c) throws Exception {
        CompletableFuture<Void> done = new CompletableFuture<>();
        Thread t = new Thread(() -> {
            try {
                c.run();
                done.complete(null);
            } catch (Throwable e) {
                done.completeExceptionally(e);
            }
        }, "watched");
        t.setDaemon(true);
        t.start();
        try {
            done.get(20, TimeUnit.SECONDS);
        } catch (java.util.concurrent.TimeoutException e) {
            throw new AssertionError(what + " hung");
        } catch (java.util.concurrent.ExecutionException e) {
            throw new AssertionError(what + " failed", e.getCause());
        }
    }
}
