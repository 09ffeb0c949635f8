import com.qor.io.async.PortStatistics;
import com.qor.io.async.spi.QorasyncChannelProvider;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.IllegalChannelGroupException;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/** Shutting groups down, and what their threads survive. */
public final class GroupTest {
    private static final List<Harness.Case> CASES = List.of(
            new Harness.Case("shutdown: no new channels, open ones work on, the last close terminates", env -> {
                Harness.Pair p = env.pair();
                AsynchronousServerSocketChannel l = env.listener();
                env.group.shutdown();
                Harness.check(env.group.isShutdown() && !env.group.isTerminated(), "terminated with channels open");
                Harness.throwsOf(ShutdownChannelGroupException.class, () -> AsynchronousSocketChannel.open(env.group));
                Harness.throwsOf(ShutdownChannelGroupException.class, () -> AsynchronousServerSocketChannel.open(env.group));
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                Harness.check(Harness.get(p.ch().read(ByteBuffer.allocate(4))) == 1, "read after shutdown");
                Harness.check(Harness.get(p.ch().write(ByteBuffer.wrap(new byte[] {2}))) == 1, "write after shutdown");
                p.ch().close();
                Harness.check(!env.group.awaitTermination(50, TimeUnit.MILLISECONDS), "terminated with a listener open");
                l.close();
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS), "did not terminate after the last close");
            }),
            new Harness.Case("shutdownNow closes every channel and fails what is pending", env -> {
                Harness.Pair p = env.pair();
                AsynchronousServerSocketChannel l = env.listener();
                Harness.Result<Integer> read = new Harness.Result<>();
                p.ch().read(ByteBuffer.allocate(4), "att", read);
                Future<AsynchronousSocketChannel> accept = l.accept();
                env.group.shutdownNow();
                read.failure(AsynchronousCloseException.class);
                Harness.failure(accept, AsynchronousCloseException.class);
                Harness.check(!p.ch().isOpen() && !l.isOpen(), "a channel stayed open");
                Harness.check(p.peer().read(ByteBuffer.allocate(1)) == -1, "peer still connected");
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS), "did not terminate");
            }),
            new Harness.Case("shutdownNow from a handler on a group thread", env -> {
                Harness.Pair p = env.pair();
                CountDownLatch called = new CountDownLatch(1);
                p.ch().read(ByteBuffer.allocate(4), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        try {
                            env.group.shutdownNow();
                        } catch (IOException e) {
                            throw new IllegalStateException(e);
                        }
                        called.countDown();
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                    }
                });
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                Harness.check(called.await(20, TimeUnit.SECONDS), "handler not called");
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS) && !p.ch().isOpen(), "did not terminate");
            }),
            new Harness.Case("a connection accepted after shutdown is closed and the accept fails", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Future<AsynchronousSocketChannel> accept = l.accept();
                env.group.shutdown();
                SocketChannel client = env.keep(SocketChannel.open(l.getLocalAddress()));
                Throwable t = Harness.failure(accept, IOException.class);
                Harness.check(t.getCause() instanceof ShutdownChannelGroupException, "cause " + t.getCause());
                Harness.check(client.read(ByteBuffer.allocate(1)) == -1, "the connection stayed open");
                l.close();
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS), "did not terminate");
            }),
            new Harness.Case("the statistics of a group's port count its requests", env -> {
                Harness.Pair p = env.pair();
                PortStatistics before = QorasyncChannelProvider.statistics(env.group);
                Future<Integer> parked = p.ch().read(ByteBuffer.allocate(4));
                Harness.check(parked.cancel(false), "cancel refused");
                Future<Integer> read = p.ch().read(ByteBuffer.allocate(4));
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                Harness.check(Harness.get(read) == 1, "read");
                PortStatistics after = QorasyncChannelProvider.statistics(env.group);
                Harness.check(after.parked() - before.parked() == 2 && after.cancels() - before.cancels() == 1
                        && after.completions() > before.completions(), "statistics " + before + " then " + after);
                Harness.throwsOf(java.nio.channels.IllegalChannelGroupException.class,
                        () -> QorasyncChannelProvider.statistics(null));
            }),
            new Harness.Case("handlers that throw do not stop the group's threads", env -> {
                Harness.Pair p = env.pair();
                AtomicInteger thrown = new AtomicInteger();
                for (int i = 0; i < 8; i++) {
                    CountDownLatch called = new CountDownLatch(1);
                    p.ch().read(ByteBuffer.allocate(4), null, new CompletionHandler<Integer, Void>() {
                        @Override
                        public void completed(Integer n, Void a) {
                            thrown.incrementAndGet();
                            called.countDown();
                            throw new IllegalStateException("thrown by a handler on purpose");
                        }

                        @Override
                        public void failed(Throwable t, Void a) {
                        }
                    });
                    p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                    Harness.check(called.await(20, TimeUnit.SECONDS), "handler " + i + " not called");
                }
                // Every port and loop of the group still serves: new channels land on each in turn.
                for (int i = 0; i < 4; i++) {
                    Harness.Pair q = env.pair();
                    Harness.Result<Integer> r = new Harness.Result<>();
                    q.ch().read(ByteBuffer.allocate(4), "att", r);
                    q.peer().write(ByteBuffer.wrap(new byte[] {2}));
                    Harness.check(r.value() == 1, "read after the throws");
                }
                Harness.check(thrown.get() == 8, "handlers called " + thrown.get());
            }));

    public static void main(String[] args) throws Exception {
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> {
            if (!"thrown by a handler on purpose".equals(e.getMessage())) {
                System.out.println("uncaught on " + t.getName() + ": " + e);
            }
        });
        Harness.watchdog(280);
        standalone();
        Harness.main("groups", CASES);
    }

    /** The group constructors' own checks, and the executor's end with its group. */
    private static void standalone() throws Exception {
        Harness.throwsOf(IllegalArgumentException.class,
                () -> AsynchronousChannelGroup.withFixedThreadPool(0, Harness.factory("none")));
        AsynchronousChannelProvider provider = AsynchronousChannelProvider.provider();
        AsynchronousChannelGroup foreign = new AsynchronousChannelGroup(provider) {
            @Override
            public boolean isShutdown() {
                return false;
            }

            @Override
            public boolean isTerminated() {
                return false;
            }

            @Override
            public void shutdown() {
            }

            @Override
            public void shutdownNow() {
            }

            @Override
            public boolean awaitTermination(long timeout, TimeUnit unit) {
                return false;
            }
        };
        Harness.throwsOf(IllegalChannelGroupException.class, () -> AsynchronousSocketChannel.open(foreign));
        Harness.throwsOf(IllegalChannelGroupException.class, () -> AsynchronousServerSocketChannel.open(foreign));
        for (int initialSize : new int[] {0, 3}) {
            ExecutorService executor = Executors.newCachedThreadPool(Harness.factory("standalone"));
            AsynchronousChannelGroup g = AsynchronousChannelGroup.withCachedThreadPool(executor, initialSize);
            g.shutdown();
            Harness.check(g.awaitTermination(20, TimeUnit.SECONDS) && g.isTerminated(), "empty group did not terminate");
            Harness.check(executor.awaitTermination(20, TimeUnit.SECONDS), "the group's executor was not shut down");
        }
        // A server hands its own work to the executor it gave the group: the group takes none of its threads.
        ExecutorService small = Executors.newFixedThreadPool(2, Harness.factory("small"));
        AsynchronousChannelGroup g = AsynchronousChannelGroup.withThreadPool(small);
        try (Harness.Env env = new Harness.Env(new Harness.Kind("two-thread pool", () -> g), Harness.FAMILIES.get(0))) {
            for (int i = 0; i < 4; i++) {
                Harness.Pair p = env.pair();
                CountDownLatch ran = new CountDownLatch(1);
                p.ch().read(ByteBuffer.allocate(4), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        small.execute(ran::countDown);
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                    }
                });
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                Harness.check(ran.await(20, TimeUnit.SECONDS), "the executor ran no task of its own for channel " + i);
            }
        }
        handlersBesideLoops();
        blockingHandlers();
        System.out.println("ok   groups / constructors, foreign groups, executors");
        waitsOnTheOneHarvester();
        requestsGoOutAtOnce();
        contract();
        nullArguments();
        harvesterThreads();
    }

    /** Reads a byte on {@code ch} and runs {@code body} in the read's handler; its outcome completes the future. */
    private static <T> java.util.concurrent.CompletableFuture<T> inReadHandler(AsynchronousSocketChannel ch,
            java.util.concurrent.Callable<T> body) {
        java.util.concurrent.CompletableFuture<T> outcome = new java.util.concurrent.CompletableFuture<>();
        ch.read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Void>() {
            @Override
            public void completed(Integer n, Void a) {
                try {
                    outcome.complete(body.call());
                } catch (Throwable t) {
                    outcome.completeExceptionally(t);
                }
            }

            @Override
            public void failed(Throwable t, Void a) {
                outcome.completeExceptionally(t);
            }
        });
        return outcome;
    }

    /**
     * A write made in a fixed group's handler reaches the peer while the
     * handler still runs, as on the JDK's channels: the provider's groups
     * hold no request for the end of the harvester's batch.
     */
    private static void requestsGoOutAtOnce() throws Exception {
        Harness.Kind fixed = new Harness.Kind("fixed", () -> AsynchronousChannelGroup.withFixedThreadPool(1,
                Harness.factory("at-once")));
        try (Harness.Env env = new Harness.Env(fixed, Harness.FAMILIES.get(0))) {
            Harness.Pair p = env.pair();
            p.peer().configureBlocking(false);
            java.util.concurrent.CompletableFuture<Boolean> seen = inReadHandler(p.ch(), () -> {
                p.ch().write(ByteBuffer.wrap(new byte[] {7}));
                ByteBuffer back = ByteBuffer.allocate(1);
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
                while (p.peer().read(back) == 0 && System.nanoTime() < end) {
                    Thread.onSpinWait();
                }
                return back.position() == 1;
            });
            p.peer().write(ByteBuffer.wrap(new byte[] {1}));
            Harness.check(Harness.get(seen), "the handler's write was held until the handler returned");
        }
        System.out.println("ok   groups / a fixed group's handler writes at once");
    }

    /**
     * A fixed group of one thread: its handler waits for the futures of
     * reads that only that thread can harvest. The wait must get the bytes
     * written after it began, serve the group's other channels meanwhile,
     * time out as asked, and a cancel there must leave its future done.
     */
    private static void waitsOnTheOneHarvester() throws Exception {
        Harness.Kind one = new Harness.Kind("one harvester",
                () -> AsynchronousChannelGroup.withFixedThreadPool(1, Harness.factory("one")));
        try (Harness.Env env = new Harness.Env(one, Harness.FAMILIES.get(0))) {
            Harness.Pair waiter = env.pair();
            Harness.Pair other = env.pair();
            CountDownLatch waiting = new CountDownLatch(1);
            java.util.concurrent.atomic.AtomicReference<Future<Integer>> otherRead =
                    new java.util.concurrent.atomic.AtomicReference<>();
            java.util.concurrent.CompletableFuture<String> outcome = inReadHandler(waiter.ch(), () -> {
                Future<Integer> late = waiter.ch().read(ByteBuffer.allocate(1));
                try {
                    late.get(50, TimeUnit.MILLISECONDS);
                    return "the first wait did not time out";
                } catch (java.util.concurrent.TimeoutException expected) {
                    // the byte comes only once the other channel has been served
                }
                Harness.check(!late.cancel(false) || late.isDone(), "cancelled but not done");
                Harness.check(late.isCancelled(), "a read with nothing read was not withdrawn");
                Future<Integer> next = waiter.ch().read(ByteBuffer.allocate(1));
                waiting.countDown();
                int got = next.get(20, TimeUnit.SECONDS);
                return otherRead.get() != null && otherRead.get().isDone() ? "read " + got
                        : "the other channel waited";
            });
            waiter.peer().write(ByteBuffer.wrap(new byte[] {1}));
            Harness.check(waiting.await(20, TimeUnit.SECONDS), "the handler never came to its wait");
            otherRead.set(other.ch().read(ByteBuffer.allocate(1)));
            other.peer().write(ByteBuffer.wrap(new byte[] {2}));
            Harness.check(Harness.get(otherRead.get()) == 1, "the other channel's read");
            waiter.peer().write(ByteBuffer.wrap(new byte[] {3}));
            String got = Harness.get(outcome);
            Harness.check(got.equals("read 1"), got);
        }
        System.out.println("ok   groups / a handler of a one-thread fixed group waits for reads its own thread completes");
    }

    /**
     * An executor group harvests on daemon platform threads of its own, which
     * end with the group; none of the executor's threads is taken.
     */
    private static void harvesterThreads() throws Exception {
        List<Thread> before = groupThreads();
        ExecutorService one = Executors.newFixedThreadPool(1, Harness.factory("own"));
        AsynchronousChannelGroup g = AsynchronousChannelGroup.withThreadPool(one);
        List<Thread> made = groupThreads();
        made.removeAll(before);
        Harness.check(!made.isEmpty(), "no harvester thread of the group's own");
        for (Thread t : made) {
            Harness.check(t.isDaemon(), t.getName() + " is not a daemon");
        }
        java.util.concurrent.Future<Boolean> free = one.submit(() -> true);
        Harness.check(Harness.get(free), "the executor's one thread ran no task");
        g.shutdown();
        Harness.check(g.awaitTermination(20, TimeUnit.SECONDS), "did not terminate");
        for (Thread t : made) {
            t.join(20_000);
            Harness.check(!t.isAlive(), t.getName() + " outlived its group");
        }
        System.out.println("ok   groups / an executor group harvests on daemon threads of its own, gone with it");
    }

    private static List<Thread> groupThreads() {
        List<Thread> found = new java.util.ArrayList<>();
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("qorasync-group-") && t.isAlive()) {
                found.add(t);
            }
        }
        return found;
    }

    /** Every factory checks its arguments as the JDK's does. */
    private static void nullArguments() throws Exception {
        AsynchronousChannelProvider provider = AsynchronousChannelProvider.provider();
        Object[][] calls = {
            {"withFixedThreadPool(1, null)", (Harness.ThrowingRunnable) () ->
                    AsynchronousChannelGroup.withFixedThreadPool(1, null), NullPointerException.class},
            {"withFixedThreadPool(0, null)", (Harness.ThrowingRunnable) () ->
                    AsynchronousChannelGroup.withFixedThreadPool(0, null), IllegalArgumentException.class},
            {"withCachedThreadPool(null, 0)", (Harness.ThrowingRunnable) () ->
                    AsynchronousChannelGroup.withCachedThreadPool(null, 0), NullPointerException.class},
            {"withCachedThreadPool(null, 4)", (Harness.ThrowingRunnable) () ->
                    AsynchronousChannelGroup.withCachedThreadPool(null, 4), NullPointerException.class},
            {"withThreadPool(null)", (Harness.ThrowingRunnable) () ->
                    AsynchronousChannelGroup.withThreadPool(null), NullPointerException.class},
            {"provider: (2, null)", (Harness.ThrowingRunnable) () ->
                    provider.openAsynchronousChannelGroup(2, null), NullPointerException.class},
            {"provider: (null, -1)", (Harness.ThrowingRunnable) () ->
                    provider.openAsynchronousChannelGroup((ExecutorService) null, -1), NullPointerException.class},
        };
        for (Object[] c : calls) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> type = (Class<? extends Throwable>) c[2];
            try {
                Harness.throwsOf(type, (Harness.ThrowingRunnable) c[1]);
            } catch (AssertionError e) {
                throw new AssertionError(c[0] + ": " + e.getMessage(), e);
            }
        }
        System.out.println("ok   groups / factories refuse null and bad sizes");
    }

    /** Group kinds the contract is checked on; the executors include ones with a single thread. */
    private static final List<Harness.Kind> CONTRACT_KINDS = List.of(
            new Harness.Kind("fixed, 1 thread", () -> AsynchronousChannelGroup.withFixedThreadPool(1,
                    Harness.factory("fixed1"))),
            new Harness.Kind("fixed, 2 threads", () -> AsynchronousChannelGroup.withFixedThreadPool(2,
                    Harness.factory("fixed2"))),
            new Harness.Kind("thread pool, cached", () -> AsynchronousChannelGroup.withThreadPool(
                    Executors.newCachedThreadPool(Harness.factory("pool")))),
            new Harness.Kind("thread pool, fixed 1", () -> AsynchronousChannelGroup.withThreadPool(
                    Executors.newFixedThreadPool(1, Harness.factory("one")))),
            new Harness.Kind("thread pool, single-thread executor", () -> AsynchronousChannelGroup.withThreadPool(
                    Executors.newSingleThreadExecutor(Harness.factory("single")))),
            new Harness.Kind("thread pool, work stealing 2", () -> AsynchronousChannelGroup.withThreadPool(
                    namedWorkStealing(2))),
            new Harness.Kind("cached thread pool, initial 2", () -> AsynchronousChannelGroup.withCachedThreadPool(
                    Executors.newCachedThreadPool(Harness.factory("cached")), 2)));

    /** A work-stealing pool whose threads carry the test's group-thread names. */
    private static ExecutorService namedWorkStealing(int n) {
        return new java.util.concurrent.ForkJoinPool(n, pool -> {
            java.util.concurrent.ForkJoinWorkerThread t =
                    java.util.concurrent.ForkJoinPool.defaultForkJoinWorkerThreadFactory.newThread(pool);
            t.setName(Harness.THREAD_PREFIX + "stealing-" + t.getName());
            return t;
        }, null, true);
    }

    /** What the contract promises, on every kind of group. */
    private static final List<Harness.Case> CONTRACT = List.of(
            new Harness.Case("an accept handler runs, and a handler may wait on another channel's future", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Harness.Pair other = env.pair();
                Harness.Result<Integer> waited = new Harness.Result<>();
                Thread[] ran = new Thread[1];
                l.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
                    @Override
                    public void completed(AsynchronousSocketChannel ch, Void a) {
                        env.keep(ch);
                        ran[0] = Thread.currentThread();
                        Future<Integer> read = other.ch().read(ByteBuffer.allocate(4));
                        try {
                            other.peer().write(ByteBuffer.wrap(new byte[] {7}));
                            waited.completed(read.get(20, TimeUnit.SECONDS), "att");
                        } catch (Exception e) {
                            waited.failed(e, "att");
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                        waited.failed(t, "att");
                    }
                });
                env.keep(SocketChannel.open(l.getLocalAddress()));
                Harness.check(waited.value() == 1, "the read the handler waited for");
                Harness.check(Harness.isGroupThread(ran[0]), "accept handler on " + ran[0].getName());
            }),
            new Harness.Case("termination waits for a handler that is still running", env -> {
                Harness.Pair p = env.pair();
                CountDownLatch running = new CountDownLatch(1);
                CountDownLatch release = new CountDownLatch(1);
                p.ch().read(ByteBuffer.allocate(4), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        running.countDown();
                        try {
                            release.await(30, TimeUnit.SECONDS);
                        } catch (InterruptedException e) {
                            Thread.currentThread().interrupt();
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                    }
                });
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
                Harness.check(running.await(20, TimeUnit.SECONDS), "handler not called");
                env.group.shutdown();
                p.ch().close();
                boolean early = env.group.awaitTermination(200, TimeUnit.MILLISECONDS) || env.group.isTerminated();
                release.countDown();
                Harness.check(!early, "terminated while a handler was running");
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS) && env.group.isTerminated(),
                        "did not terminate after the handler returned");
            }),
            new Harness.Case("shutdownNow with I/O pending fails it, closes every channel and terminates", env -> {
                Harness.Pair p = env.pair();
                Harness.Pair q = env.pair();
                AsynchronousServerSocketChannel l = env.listener();
                Harness.Result<Integer> read = new Harness.Result<>();
                p.ch().read(ByteBuffer.allocate(4), "att", read);
                Future<Integer> other = q.ch().read(ByteBuffer.allocate(4));
                Harness.Result<AsynchronousSocketChannel> accept = new Harness.Result<>();
                l.accept("att", accept);
                env.group.shutdownNow();
                read.failure(AsynchronousCloseException.class);
                accept.failure(AsynchronousCloseException.class);
                Harness.failure(other, AsynchronousCloseException.class);
                Harness.check(!p.ch().isOpen() && !q.ch().isOpen() && !l.isOpen(), "a channel stayed open");
                Harness.check(env.group.awaitTermination(20, TimeUnit.SECONDS) && env.group.isTerminated(),
                        "did not terminate");
            }),
            new Harness.Case("handlers wait on their own writes' futures at every depth to 40", env -> {
                int depth = 40;
                Harness.Pair p = env.pair();
                p.peer().write(ByteBuffer.wrap(new byte[depth]));
                Harness.Result<Integer> chain = new Harness.Result<>();
                p.ch().read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Void>() {
                    private int level;

                    @Override
                    public void completed(Integer n, Void a) {
                        level++;
                        try {
                            Harness.check(Harness.onGroupThread(), "handler on " + Thread.currentThread().getName());
                            int w = p.ch().write(ByteBuffer.wrap(new byte[] {(byte) level})).get(20, TimeUnit.SECONDS);
                            Harness.check(w == 1, "wrote " + w);
                        } catch (Throwable t) {
                            chain.failed(new AssertionError("at depth " + level, t), "att");
                            return;
                        }
                        if (level == depth) {
                            chain.completed(level, "att");
                        } else {
                            p.ch().read(ByteBuffer.allocate(1), null, this);
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                        chain.failed(t, "att");
                    }
                });
                Harness.check(chain.value() == depth, "chain");
                ByteBuffer echoed = Harness.readFully(p.peer(), depth);
                for (int i = 0; i < depth; i++) {
                    Harness.check(echoed.get(i) == (byte) (i + 1), "byte " + i + " is " + echoed.get(i));
                }
            }));

    private static void contract() throws Exception {
        int failures = 0;
        for (Harness.Kind kind : CONTRACT_KINDS) {
            for (Harness.Case c : CONTRACT) {
                String name = "groups / contract / " + kind.name() + " / " + c.name();
                try (Harness.Env env = new Harness.Env(kind, Harness.FAMILIES.get(0))) {
                    c.body().run(env);
                    System.out.println("ok   " + name);
                } catch (Throwable t) {
                    failures++;
                    System.out.println("FAIL " + name);
                    t.printStackTrace(System.out);
                }
            }
        }
        Harness.check(failures == 0, failures + " contract case(s) failed");
    }

    /**
     * A four-thread pool, as a server gives its connector: the group harvests
     * on a thread of its own, so four handlers run at once (each waits for
     * the other three).
     */
    private static void handlersBesideLoops() throws Exception {
        ExecutorService four = Executors.newFixedThreadPool(4, Harness.factory("four"));
        AsynchronousChannelGroup g = AsynchronousChannelGroup.withThreadPool(four);
        int handlers = 4;
        try (Harness.Env env = new Harness.Env(new Harness.Kind("four-thread pool", () -> g), Harness.FAMILIES.get(0))) {
            java.util.concurrent.CyclicBarrier together = new java.util.concurrent.CyclicBarrier(handlers);
            CountDownLatch met = new CountDownLatch(handlers);
            for (int i = 0; i < handlers; i++) {
                Harness.Pair p = env.pair();
                p.ch().read(ByteBuffer.allocate(4), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        try {
                            together.await(20, TimeUnit.SECONDS);
                            met.countDown();
                        } catch (Exception e) {
                            // the check below fails
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                    }
                });
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
            }
            Harness.check(met.await(30, TimeUnit.SECONDS), "handlers running at once: fewer than " + handlers);
        }
    }

    /**
     * More handlers than initialSize, each blocked on a read of its own channel (as
     * a server reading a request body does): they must all get to run, and
     * their reads complete, while they block.
     */
    private static void blockingHandlers() throws Exception {
        ExecutorService pool = Executors.newCachedThreadPool(Harness.factory("blocking"));
        AsynchronousChannelGroup g = AsynchronousChannelGroup.withCachedThreadPool(pool, 2);
        int handlers = 3;
        try (Harness.Env env = new Harness.Env(new Harness.Kind("two loops", () -> g), Harness.FAMILIES.get(0))) {
            CountDownLatch blocked = new CountDownLatch(handlers);
            List<java.util.concurrent.CompletableFuture<Integer>> second = new java.util.ArrayList<>();
            List<Harness.Pair> pairs = new java.util.ArrayList<>();
            for (int i = 0; i < handlers; i++) {
                Harness.Pair p = env.pair();
                pairs.add(p);
                java.util.concurrent.CompletableFuture<Integer> got = new java.util.concurrent.CompletableFuture<>();
                second.add(got);
                p.ch().read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        Future<Integer> next = p.ch().read(ByteBuffer.allocate(1));
                        blocked.countDown();
                        try {
                            got.complete(next.get(60, TimeUnit.SECONDS));
                        } catch (Exception e) {
                            got.completeExceptionally(e);
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                        got.completeExceptionally(t);
                    }
                });
                p.peer().write(ByteBuffer.wrap(new byte[] {1}));
            }
            Harness.check(blocked.await(20, TimeUnit.SECONDS),
                    (handlers - blocked.getCount()) + " of " + handlers + " handlers ran while the others blocked");
            for (Harness.Pair p : pairs) {
                p.peer().write(ByteBuffer.wrap(new byte[] {2}));
            }
            for (int i = 0; i < handlers; i++) {
                Harness.check(Harness.get(second.get(i)) == 1, "the read handler " + i + " waited for");
            }
        }
    }
}
