import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Runs tables of cases over every group kind and both address families, on
 * the provider the VM was started with. Each configuration gets a group of
 * its own, which is shut down afterwards; no socket may be left open and the
 * group must terminate. A watchdog ends a hung run.
 */
final class Harness {
    /** A group kind; {@code open} returns null for the default group. */
    record Kind(String name, Opener open) {}

    interface Opener {
        AsynchronousChannelGroup open() throws Exception;
    }

    /** One behaviour, run in a fresh {@link Env}. */
    record Case(String name, Body body) {}

    interface Body {
        void run(Env env) throws Exception;
    }

    static final String THREAD_PREFIX = "test-group-";

    static final List<Kind> KINDS = List.of(
            new Kind("fixed thread pool", () -> AsynchronousChannelGroup.withFixedThreadPool(2, factory("fixed"))),
            new Kind("thread pool", () -> AsynchronousChannelGroup.withThreadPool(
                    Executors.newCachedThreadPool(factory("pool")))),
            new Kind("cached thread pool", () -> AsynchronousChannelGroup.withCachedThreadPool(
                    Executors.newCachedThreadPool(factory("cached")), 2)));

    static final List<InetAddress> FAMILIES = List.of(address("127.0.0.1"), address("::1"));

    private static final AtomicInteger THREADS = new AtomicInteger();

    private Harness() {}

    /** Daemon threads named {@value #THREAD_PREFIX}kind-n, so that a test can tell a group thread. */
    static ThreadFactory factory(String kind) {
        return r -> {
            Thread t = new Thread(r, THREAD_PREFIX + kind + "-" + THREADS.incrementAndGet());
            t.setDaemon(true);
            return t;
        };
    }

    static boolean onGroupThread() {
        return isGroupThread(Thread.currentThread());
    }

    /** Threads of the factories above: the groups' own. */
    static boolean isGroupThread(Thread t) {
        return t.getName().startsWith(THREAD_PREFIX);
    }

    private static InetAddress address(String name) {
        try {
            return InetAddress.getByName(name);
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Runs every case in every configuration and exits non-zero on the first failure. */
    static void main(String suite, List<Case> cases) throws Exception {
        if (!(AsynchronousChannelProvider.provider().getClass().getName().endsWith("QorasyncChannelProvider"))) {
            throw new AssertionError("not running on the provider: " + AsynchronousChannelProvider.provider());
        }
        watchdog(240);
        warmUp();
        int sockets = count("socket:");
        int failures = 0;
        for (Kind kind : KINDS) {
            for (InetAddress family : FAMILIES) {
                for (Case c : cases) {
                    String name = suite + " / " + kind.name() + " / " + family.getHostAddress() + " / " + c.name();
                    try (Env env = new Env(kind, family)) {
                        c.body().run(env);
                        System.out.println("ok   " + name);
                    } catch (Skip s) {
                        System.out.println("skip " + name + ": " + s.getMessage());
                    } catch (Throwable t) {
                        failures++;
                        System.out.println("FAIL " + name);
                        t.printStackTrace(System.out);
                    }
                }
            }
        }
        check(count("socket:") == sockets, "sockets left behind: " + count("socket:") + " for " + sockets);
        if (failures > 0) {
            System.out.println(failures + " case(s) failed");
            System.exit(1);
        }
    }

    /** A group of one kind, an address family and the channels a case opens. */
    static final class Env implements AutoCloseable {
        final Kind kind;
        final InetAddress loopback;
        final AsynchronousChannelGroup group;
        private final List<AutoCloseable> opened = new ArrayList<>();

        Env(Kind kind, InetAddress loopback) throws Exception {
            this.kind = kind;
            this.loopback = loopback;
            this.group = kind.open().open();
        }

        InetSocketAddress any() {
            return new InetSocketAddress(loopback, 0);
        }

        <T extends AutoCloseable> T keep(T c) {
            opened.add(c);
            return c;
        }

        AsynchronousServerSocketChannel listener() throws IOException {
            return keep(AsynchronousServerSocketChannel.open(group)).bind(any());
        }

        AsynchronousSocketChannel socket() throws IOException {
            return keep(AsynchronousSocketChannel.open(group));
        }

        /** A blocking JDK listener, for connects. */
        ServerSocketChannel plainListener(int backlog) throws IOException {
            return keep(ServerSocketChannel.open()).bind(any(), backlog);
        }

        /** A connected provider channel and the blocking JDK socket at the other end. */
        Pair pair() throws Exception {
            ServerSocketChannel server = plainListener(8);
            AsynchronousSocketChannel ch = socket();
            get(ch.connect(server.getLocalAddress()));
            SocketChannel peer = keep(server.accept());
            return new Pair(ch, peer);
        }

        @Override
        public void close() throws Exception {
            for (AutoCloseable c : opened) {
                c.close();
            }
            group.shutdownNow();
            check(group.awaitTermination(20, TimeUnit.SECONDS), "group did not terminate");
            check(group.isShutdown() && group.isTerminated(), "group not shut down and terminated");
        }
    }

    record Pair(AsynchronousSocketChannel ch, SocketChannel peer) {}

    /** Thrown by a case that does not apply to a configuration, with the reason. */
    static final class Skip extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Skip(String why) {
            super(why);
        }
    }

    /**
     * A handler that records its one outcome and the thread it ran on, and
     * counts its calls: any second call is an error the test reports.
     */
    static final class Result<V> implements CompletionHandler<V, String> {
        private final AtomicInteger calls = new AtomicInteger();
        private volatile V value;
        private volatile Throwable failure;
        private volatile Thread thread;
        private volatile String attachment;
        private final java.util.concurrent.CountDownLatch done = new java.util.concurrent.CountDownLatch(1);

        @Override
        public void completed(V v, String a) {
            value = v;
            record(a);
        }

        @Override
        public void failed(Throwable t, String a) {
            failure = t;
            record(a);
        }

        private void record(String a) {
            attachment = a;
            thread = Thread.currentThread();
            calls.incrementAndGet();
            done.countDown();
        }

        /** Waits for the outcome; fails on a failure. */
        V value() throws Exception {
            await();
            if (failure != null) {
                throw new AssertionError("failed instead of completing", failure);
            }
            return value;
        }

        /** Waits for the outcome; it must be a failure of the given type. */
        Throwable failure(Class<? extends Throwable> type) throws Exception {
            await();
            check(type.isInstance(failure), "expected " + type.getSimpleName() + ", got "
                    + (failure == null ? "value " + value : failure.toString()));
            return failure;
        }

        /** After {@link #await()}: whether the outcome is a failure of the given type. */
        boolean isFailure(Class<? extends Throwable> type) {
            return type.isInstance(failure);
        }

        boolean isDone() {
            return done.getCount() == 0;
        }

        void await() throws Exception {
            check(done.await(20, TimeUnit.SECONDS), "no outcome within 20 s");
            check(calls.get() == 1, "outcomes: " + calls.get());
            check("att".equals(attachment), "attachment " + attachment);
            check(isGroupThread(thread), "handler ran on " + thread.getName());
        }

        int calls() {
            return calls.get();
        }
    }

    static <V> V get(Future<V> f) throws Exception {
        try {
            return f.get(20, TimeUnit.SECONDS);
        } catch (TimeoutException e) {
            throw new AssertionError("no outcome within 20 s");
        }
    }

    /** The failure a future ends with, which must be of the given type. */
    static Throwable failure(Future<?> f, Class<? extends Throwable> type) throws Exception {
        try {
            Object v = f.get(20, TimeUnit.SECONDS);
            throw new AssertionError("expected " + type.getSimpleName() + ", got value " + v);
        } catch (java.util.concurrent.ExecutionException e) {
            check(type.isInstance(e.getCause()), "expected " + type.getSimpleName() + ", got " + e.getCause());
            return e.getCause();
        } catch (TimeoutException e) {
            throw new AssertionError("no outcome within 20 s");
        }
    }

    /** Runs {@code r} and expects it to throw {@code type}. */
    static void throwsOf(Class<? extends Throwable> type, ThrowingRunnable r) throws Exception {
        try {
            r.run();
        } catch (Throwable t) {
            check(type.isInstance(t), "expected " + type.getSimpleName() + ", got " + t);
            return;
        }
        throw new AssertionError("expected " + type.getSimpleName() + ", nothing thrown");
    }

    interface ThrowingRunnable {
        void run() throws Exception;
    }

    static void check(boolean condition, String message) {
        if (!condition) {
            throw new AssertionError(message);
        }
    }

    /** Reads exactly n bytes from a blocking socket. */
    static ByteBuffer readFully(SocketChannel s, int n) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(n);
        while (b.hasRemaining()) {
            if (s.read(b) < 0) {
                throw new AssertionError("end of stream after " + b.position() + " of " + n);
            }
        }
        return b.flip();
    }

    static ByteBuffer pattern(int n, int seed) {
        ByteBuffer b = ByteBuffer.allocate(n);
        for (int i = 0; i < n; i++) {
            b.put((byte) (i * 31 + seed));
        }
        return b.flip();
    }

    /** Ends the process when the run has not ended within {@code seconds}. */
    static void watchdog(int seconds) {
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(seconds * 1000L);
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("hung: the run did not end within " + seconds + " s");
            Runtime.getRuntime().halt(2);
        }, "watchdog");
        t.setDaemon(true);
        t.start();
    }

    /** The JDK keeps a few descriptors for the process's life once used: make them before counting. */
    private static void warmUp() throws Exception {
        try (ServerSocketChannel s = ServerSocketChannel.open().bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                SocketChannel c = SocketChannel.open(s.getLocalAddress());
                SocketChannel a = s.accept()) {
            c.write(ByteBuffer.allocate(1));
            a.read(ByteBuffer.allocate(1));
        }
    }

    static int count(String prefix) throws IOException {
        int n = 0;
        try (var s = Files.list(Path.of("/proc/self/fd"))) {
            for (Path p : (Iterable<Path>) s::iterator) {
                try {
                    if (Files.readSymbolicLink(p).toString().startsWith(prefix)) {
                        n++;
                    }
                } catch (IOException gone) {
                    // the listing's own descriptor
                }
            }
        }
        return n;
    }
}
