import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Channels opened without a group use the default group, made on first use
 * from the JDK's DefaultThreadPool properties, which the test's VM sets.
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

    public static void main(String[] args) throws Exception {
        InetSocketAddress any = new InetSocketAddress(InetAddress.getLoopbackAddress(), 0);
        try (AsynchronousServerSocketChannel l = AsynchronousServerSocketChannel.open().bind(any)) {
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
        }
        // initialSize is 3: the factory made exactly the default group's harvesters.
        Harness.check(Factory.MADE.get() == 3, "threads made by the factory: " + Factory.MADE.get());
        System.out.println("ok   default group from the DefaultThreadPool properties");
    }
}
