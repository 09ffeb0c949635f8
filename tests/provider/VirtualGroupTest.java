import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordedFrame;
import jdk.jfr.consumer.RecordingFile;

/**
 * A group on a virtual-thread executor, as a server on virtual threads makes
 * it. The VM runs virtual threads on one carrier (the test's JVM options): a
 * harvester loop on a virtual thread would hold it for good in the native
 * wait, and no handler would ever run. Handlers must run on virtual threads
 * and may block on a future that a completion fulfils; JFR must record no
 * pinned virtual thread in the library's code. Needs virtual threads (JDK 21):
 * skipped with the reason on older VMs.
 */
public final class VirtualGroupTest {
    private static final String PINNED = "jdk.VirtualThreadPinned";

    public static void main(String[] args) throws Exception {
        Method newExecutor;
        Method isVirtual;
        try {
            newExecutor = Executors.class.getMethod("newVirtualThreadPerTaskExecutor");
            isVirtual = Thread.class.getMethod("isVirtual");
        } catch (NoSuchMethodException e) {
            System.out.println("skip virtual-thread group: this VM (" + Runtime.version() + ") has no virtual threads");
            return;
        }
        Harness.watchdog(120);
        Path jfr = Files.createTempFile("virtual-group", ".jfr");
        try (Recording recording = new Recording()) {
            recording.enable(PINNED).withThreshold(java.time.Duration.ZERO).withStackTrace();
            recording.start();
            ExecutorService executor = (ExecutorService) newExecutor.invoke(null);
            Harness.Kind kind = new Harness.Kind("virtual threads", () -> AsynchronousChannelGroup.withThreadPool(executor));
            try (Harness.Env env = new Harness.Env(kind, Harness.FAMILIES.get(0))) {
                waitInHandler(env, isVirtual);
            }
            recording.stop();
            recording.dump(jfr);
        }
        int pinned = 0;
        int ours = 0;
        for (RecordedEvent e : RecordingFile.readAllEvents(jfr)) {
            if (!e.getEventType().getName().equals(PINNED)) {
                continue;
            }
            pinned++;
            if (e.getStackTrace() != null) {
                for (RecordedFrame f : e.getStackTrace().getFrames()) {
                    if (f.getMethod().getType().getName().startsWith("com.qor.io.async")) {
                        ours++;
                        System.out.println("pinned in the library: " + e);
                        break;
                    }
                }
            }
        }
        Files.delete(jfr);
        Harness.check(ours == 0, ours + " of " + pinned + " pinned virtual threads were in the library");
        System.out.println("ok   virtual-thread group: handlers on virtual threads, none pinned in the library ("
                + pinned + " pinned events in all)");
    }

    /** An accept handler that blocks on a read of another channel, which a completion fulfils. */
    private static void waitInHandler(Harness.Env env, Method isVirtual) throws Exception {
        AsynchronousServerSocketChannel l = env.listener();
        Harness.Pair other = env.pair();
        CompletableFuture<Integer> waited = new CompletableFuture<>();
        CompletableFuture<Boolean> virtual = new CompletableFuture<>();
        l.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel ch, Void a) {
                env.keep(ch);
                try {
                    virtual.complete((Boolean) isVirtual.invoke(Thread.currentThread()));
                    Future<Integer> read = other.ch().read(ByteBuffer.allocate(4));
                    other.peer().write(ByteBuffer.wrap(new byte[] {7}));
                    waited.complete(read.get(20, TimeUnit.SECONDS));
                } catch (Throwable t) {
                    waited.completeExceptionally(t);
                }
            }

            @Override
            public void failed(Throwable t, Void a) {
                waited.completeExceptionally(t);
            }
        });
        env.keep(SocketChannel.open(l.getLocalAddress()));
        Harness.check(Harness.get(waited) == 1, "the read the handler waited for");
        Harness.check(Harness.get(virtual), "the accept handler ran on a platform thread");
    }
}
