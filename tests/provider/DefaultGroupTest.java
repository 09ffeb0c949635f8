import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Channels opened without a group use the default group, made on first use
 * from the JDK's DefaultThreadPool properties, which the test's VM sets: its
 * handlers run on threads of the named factory, initialSize of them to begin
 * with, and more as handlers need them.
 */
public final class DefaultGroupTest {
    /** Named by java.nio.channels.DefaultThreadPool.threadFactory. */
    public static final class Factory implements ThreadFactory {
        static final AtomicInteger MADE = new AtomicInteger();

        @Override
        public Thread newThread(Runnable r) {
            Thread t = new Thread(r, Harness.THREAD_PREFIX + "default-" + MADE.incrementAndGet());
            t.setDaemon(true);
            return t;
        }
    }

    /** Handlers that wait for each other: the default group must give each a thread. */
    private static final int WAITING = 32;

    public static void main(String[] args) throws Exception {
        Harness.watchdog(240);
        InetSocketAddress any = new InetSocketAddress(InetAddress.getLoopbackAddress(), 0);
        try (AsynchronousServerSocketChannel l = AsynchronousServerSocketChannel.open().bind(any)) {
            // initialSize is 3: the group begins with that many threads of the factory.
            Harness.check(Factory.MADE.get() == 3, "threads made by the factory at first use: " + Factory.MADE.get());
            for (int i = 0; i < 6; i++) {
                try (AsynchronousSocketChannel c = AsynchronousSocketChannel.open()) {
                    Harness.get(c.connect(l.getLocalAddress()));
                    try (AsynchronousSocketChannel a = Harness.get(l.accept())) {
                        Harness.Result<Integer> r = new Harness.Result<>();
                        a.read(ByteBuffer.allocate(4), "att", r);
                        Harness.get(c.write(ByteBuffer.wrap(new byte[] {1})));
                        Harness.check(r.value() == 1, "read"); // on a thread of the factory
                    }
                }
            }
            waitingHandlers(l);
        }
        System.out.println("ok   default group from the DefaultThreadPool properties, growing as handlers wait");
    }

    /** {@value #WAITING} read handlers that each wait at one barrier until all have come. */
    private static void waitingHandlers(AsynchronousServerSocketChannel l) throws Exception {
        List<AsynchronousSocketChannel> open = new ArrayList<>();
        CyclicBarrier barrier = new CyclicBarrier(WAITING);
        CountDownLatch met = new CountDownLatch(WAITING);
        AtomicInteger foreign = new AtomicInteger();
        try {
            for (int i = 0; i < WAITING; i++) {
                AsynchronousSocketChannel c = AsynchronousSocketChannel.open();
                open.add(c);
                Harness.get(c.connect(l.getLocalAddress()));
                AsynchronousSocketChannel a = Harness.get(l.accept());
                open.add(a);
                a.read(ByteBuffer.allocate(1), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void v) {
                        if (!Harness.onGroupThread()) {
                            foreign.incrementAndGet();
                        }
                        try {
                            barrier.await(30, TimeUnit.SECONDS);
                            met.countDown();
                        } catch (Exception e) {
                            // counted short below
                        }
                    }

                    @Override
                    public void failed(Throwable t, Void v) {
                    }
                });
                Harness.get(c.write(ByteBuffer.wrap(new byte[] {1})));
            }
            Harness.check(met.await(40, TimeUnit.SECONDS),
                    (WAITING - met.getCount()) + " of " + WAITING + " waiting handlers met");
            Harness.check(foreign.get() == 0, foreign.get() + " handlers ran off the factory's threads");
        } finally {
            for (AsynchronousSocketChannel c : open) {
                c.close();
            }
        }
    }
}
