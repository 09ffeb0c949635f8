import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import com.qor.io.async.TransferException;
import com.qor.io.async.AsyncLibrary;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.DatagramChannel;
import java.nio.channels.Pipe;
import java.nio.channels.ShutdownChannelGroupException;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;

/**
 * A peer that resets the connection, error and hang-up events without data,
 * and shutdown of the port with harvesters in their wait.
 */
public final class PeerShutdownTest {
    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            String c = config.name() + ": ";
            Fixture.run(c + "a reset fails the parked read, the late-bound read and the read after it",
                    () -> resetReads(config));
            Fixture.run(c + "a reset fails a parked write", () -> resetWrite(config));
        }
        for (boolean pooled : new boolean[] {false, true}) {
            String kind = pooled ? "late-bound read" : "read";
            Fixture.run("an error event without data fails a parked " + kind + " with the socket's error",
                    () -> errorWithoutData(pooled));
            Fixture.run("a hang-up without data ends a parked " + kind + " at end of stream",
                    () -> hangUpWithoutData(pooled));
        }
        Fixture.run("shutdown with every harvester in its wait", PeerShutdownTest::shutdownWhileWaiting);
        Fixture.run("shutdown of a port never started, twice", PeerShutdownTest::shutdownUnstarted);
        Fixture.run("shutdown from a harvester is refused", PeerShutdownTest::shutdownFromHarvester);
    }

    /** SO_LINGER 0 and close: the peer's end sends a reset. */
    static void reset(Fixture.Pair p) throws Exception {
        p.peer().setOption(StandardSocketOptions.SO_LINGER, 0);
        p.peer().close();
    }

    static void expectReset(Throwable t) {
        Fixture.expect(TransferException.class, t);
        TransferException e = (TransferException) t;
        Fixture.check(e.getErrorCode() == TransferException.ECONNRESET, "error code " + e.getErrorCode());
        Fixture.check(e.getMessage().equals(AsyncLibrary.errorString(TransferException.ECONNRESET)),
                "message " + e.getMessage());
    }

    static void resetReads(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair parked = fx.pair();
            Fixture.Pair pooled = fx.pair();
            Fixture.Pair later = fx.pair();
            CompletableFuture<Integer> f = parked.ch().read(ByteBuffer.allocateDirect(16));
            CompletableFuture<ByteBuffer> g = pooled.ch().readPooled();
            reset(parked);
            reset(pooled);
            reset(later);
            expectReset(Fixture.failure(f));
            expectReset(Fixture.failure(g));
            Thread.sleep(20);
            expectReset(Fixture.failure(later.ch().read(ByteBuffer.allocate(16))));
            // After the error the channel reports end of stream, and takes requests again.
            Fixture.check(Fixture.get(parked.ch().read(ByteBuffer.allocateDirect(16))) == -1, "after reset");
            Fixture.check(Fixture.get(pooled.ch().readPooled()) == null, "late-bound read after reset");
            fx.awaitInUse(fx.landing(), "after the resets");
        }
    }

    /** A parked read, plain or late-bound; its result as the number of bytes, -1 for end of stream. */
    static CompletableFuture<Integer> parkRead(AsyncChannel ch, boolean pooled) {
        if (!pooled) {
            return ch.read(ByteBuffer.allocateDirect(16));
        }
        return ch.readPooled().thenApply(b -> {
            if (b == null) {
                return -1;
            }
            ch.release(b);
            return b.limit();
        });
    }

    /**
     * A connected UDP socket whose datagram meets a closed port: the ICMP
     * answer leaves the socket with a pending ECONNREFUSED and an error event
     * that carries no data, as a reset can. The read must fail with that error,
     * not end the stream.
     */
    static void errorWithoutData(boolean pooled) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            SocketAddress closed;
            try (DatagramChannel gone = DatagramChannel.open().bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
                closed = gone.getLocalAddress();
            }
            try (DatagramChannel udp = DatagramChannel.open().connect(closed)) {
                AsyncChannel ch = fx.port.register(Fixture.descriptor(udp));
                CompletableFuture<Integer> r = parkRead(ch, pooled);
                Fixture.check(Fixture.get(ch.write(ByteBuffer.wrap(new byte[] {1, 2, 3}))) == 3, "datagram sent");
                Throwable t = Fixture.failure(r);
                Fixture.expect(TransferException.class, t);
                Fixture.check(((TransferException) t).getErrorCode() == ECONNREFUSED,
                        "error code " + ((TransferException) t).getErrorCode());
                ch.close();
            }
        }
    }

    static final int ECONNREFUSED = 111;

    /** A pipe whose writer closes: a hang-up event without data, and no error: end of stream stays. */
    static void hangUpWithoutData(boolean pooled) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Pipe pipe = Pipe.open();
            try (Pipe.SourceChannel source = pipe.source()) {
                AsyncChannel ch = fx.port.register(Fixture.descriptor(source));
                CompletableFuture<Integer> r = parkRead(ch, pooled);
                Thread.sleep(20);
                pipe.sink().close();
                Fixture.check(Fixture.get(r) == -1, "read after the writer closed");
                ch.close();
            }
        }
    }

    static void resetWrite(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair(4096);
            ByteBuffer big = ByteBuffer.allocateDirect(1 << 20);
            CompletableFuture<Integer> w;
            do {
                w = p.ch().write(big.clear());
            } while (w.isDone());
            reset(p);
            Throwable t = Fixture.failure(w);
            Fixture.expect(TransferException.class, t);
            int code = ((TransferException) t).getErrorCode();
            Fixture.check(Set.of(32, 104).contains(code), "a write after a reset failed with " + code);
        }
    }

    /**
     * Parked reads on channels of three harvesters that sit in long waits:
     * shutdown stops them, fails every read with AsynchronousCloseException,
     * closes the sockets and the ports (the fixture checks the descriptors).
     */
    static void shutdownWhileWaiting() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(3).pollMillis(250).threadName("waiting"))) {
            List<AsyncChannel> channels = new ArrayList<>();
            List<CompletableFuture<?>> reads = new ArrayList<>();
            for (int i = 0; i < 6; i++) {
                AsyncChannel ch = fx.pair().ch();
                channels.add(ch);
                reads.add(i % 2 == 0 ? ch.readPooled() : ch.read(ByteBuffer.allocate(8)));
            }
            Thread.sleep(300);
            List<Thread> running = harvesters("waiting");
            Fixture.check(running.size() == 3, "harvesters running: " + running);
            fx.port.shutdown();
            // A loop that has ended still leaves its thread a moment to exit.
            for (Thread t : running) {
                t.join(20_000);
            }
            Fixture.check(harvesters("waiting").isEmpty(), "harvesters left: " + harvesters("waiting"));
            for (CompletableFuture<?> r : reads) {
                Fixture.expect(AsynchronousCloseException.class, Fixture.failure(r));
            }
            for (AsyncChannel ch : channels) {
                Fixture.check(!ch.isOpen(), "channel left open");
            }
            Fixture.check(fx.port.channels().isEmpty() && !fx.port.isRunning(), "port state after shutdown");
            Fixture.check(fx.port.pool().inUse() == 0, "landing buffers not returned");
            java.nio.channels.SocketChannel[] c = fx.connect(0);
            try (var accepted = c[0]) {
                fx.port.register(accepted);
                throw new AssertionError("registered after shutdown");
            } catch (ShutdownChannelGroupException expected) {
                // refused
            }
        }
    }

    static List<Thread> harvesters(String prefix) {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(t -> t.getName().startsWith(prefix) && t.isAlive()).toList();
    }

    static void shutdownUnstarted() throws Exception {
        int epolls = Fixture.count("anon_inode:[eventpoll]");
        CompletionPort port = CompletionPort.builder().harvesters(2).build();
        Fixture.check(Fixture.count("anon_inode:[eventpoll]") == epolls + 2, "one native port per harvester");
        port.shutdown();
        port.shutdown();
        Fixture.check(Fixture.count("anon_inode:[eventpoll]") == epolls, "ports left open");
        Fixture.check(port.pool().inUse() == 0, "buffers held");
        try {
            port.start();
            throw new AssertionError("started after shutdown");
        } catch (IllegalStateException expected) {
            // refused
        }
    }

    static void shutdownFromHarvester() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            CompletableFuture<Throwable> refused = new CompletableFuture<>();
            p.ch().read(ByteBuffer.allocateDirect(4), null, new CompletionHandler<Integer, Object>() {
                public void completed(Integer n, Object a) {
                    try {
                        fx.port.shutdown();
                        refused.complete(null);
                    } catch (Throwable t) {
                        refused.complete(t);
                    }
                }

                public void failed(Throwable t, Object a) {
                    refused.completeExceptionally(t);
                }
            });
            Thread.sleep(20);
            Fixture.writeFully(p.peer(), new byte[1]);
            Fixture.expect(IllegalStateException.class, Fixture.get(refused));
            Fixture.check(fx.port.isRunning(), "port stopped by the refused call");
        }
    }
}
