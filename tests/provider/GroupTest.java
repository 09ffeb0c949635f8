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
        // A server hands its own work to the executor it gave the group: the loops must leave it a thread.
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
    }
    /**
     * A four-thread pool, as a server gives its connector: the loops take one
     * thread, so three handlers run at once (each waits for the other two).
     */
    private static void handlersBesideLoops() throws Exception {
        ExecutorService four = Executors.newFixedThreadPool(4, Harness.factory("four"));
        AsynchronousChannelGroup g = AsynchronousChannelGroup.withThreadPool(four);
        int handlers = 3;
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
     * More handlers than loops, each blocked on a read of its own channel (as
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
