import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;

/** Reads and writes of one and many buffers, late-bound reads, end of stream, where completions run. */
public final class TransferTest {
    /** How the buffers of one request are made: sizes and direct or heap. */
    record Shape(String name, int[] sizes, boolean[] direct) {
        ByteBuffer[] make() {
            ByteBuffer[] b = new ByteBuffer[sizes.length];
            for (int i = 0; i < b.length; i++) {
                b[i] = direct[i] ? ByteBuffer.allocateDirect(sizes[i]) : ByteBuffer.allocate(sizes[i]);
            }
            return b;
        }

        int total() {
            return Arrays.stream(sizes).sum();
        }
    }

    static final List<Shape> SHAPES = List.of(
            new Shape("one direct", new int[] {300}, new boolean[] {true}),
            new Shape("one heap", new int[] {300}, new boolean[] {false}),
            new Shape("three direct", new int[] {7, 100, 1000}, new boolean[] {true, true, true}),
            new Shape("heap and direct with an empty one", new int[] {50, 0, 2000, 5},
                    new boolean[] {false, true, true, false}));

    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            for (Shape shape : SHAPES) {
                for (boolean parked : new boolean[] {true, false}) {
                    String when = parked ? "parked" : "at once";
                    Fixture.run(config.name() + ": read into " + shape.name() + ", " + when,
                            () -> readShape(config, shape, parked));
                    Fixture.run(config.name() + ": write from " + shape.name() + ", " + when,
                            () -> writeShape(config, shape, parked));
                }
            }
            Fixture.run(config.name() + ": late-bound reads pin no buffer while they wait",
                    () -> lateBoundReads(config));
            Fixture.run(config.name() + ": end of stream", () -> endOfStream(config));
            Fixture.run(config.name() + ": handlers run on the caller or a harvester",
                    () -> handlerThreads(config));
            Fixture.run(config.name() + ": megabytes both ways through parked writes",
                    () -> bulk(config));
        }
        Fixture.run("channels are spread over the harvesters' ports", TransferTest::spread);
        Fixture.run("a raw descriptor stays open after its channel closes", TransferTest::rawDescriptor);
    }

    static void readShape(Fixture.Config config, Shape shape, boolean parked) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            byte[] data = Fixture.pattern(shape.total(), 3);
            ByteBuffer[] dst = shape.make();
            if (!parked) {
                Fixture.writeFully(p.peer(), data);
            }
            int got = 0;
            while (got < data.length) {
                CompletableFuture<Integer> f = dst.length == 1 ? p.ch().read(dst[0]) : p.ch().read(dst);
                if (parked && got == 0) {
                    Thread.sleep(20);
                    Fixture.check(!f.isDone(), "read completed with no data sent");
                    Fixture.writeFully(p.peer(), data);
                }
                int n = Fixture.get(f);
                Fixture.check(n > 0, "read returned " + n);
                got += n;
            }
            Fixture.check(got == data.length, "read " + got + " of " + data.length);
            ByteBuffer all = ByteBuffer.allocate(data.length);
            for (ByteBuffer b : dst) {
                Fixture.check(!b.hasRemaining(), "a buffer was not filled");
                all.put(Fixture.consumed(b));
            }
            Fixture.check(Arrays.equals(all.array(), data), "bytes differ");
        }
    }

    /**
     * Writes the shape over and over until one write parks, then lets the peer
     * drain; the peer must see whole copies of the data only.
     */
    static void writeShape(Fixture.Config config, Shape shape, boolean parked) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = parked ? fx.pair(4096) : fx.pair();
            byte[] data = Fixture.pattern(shape.total(), 5);
            ByteBuffer[] src = shape.make();
            CompletableFuture<byte[]> drained = new CompletableFuture<>();
            Thread drain = new Thread(() -> {
                try {
                    drained.complete(Fixture.readAll(p.peer()));
                } catch (Exception e) {
                    drained.completeExceptionally(e);
                }
            });
            boolean sawParked = false;
            int copies = 0;
            do {
                int at = 0;
                for (ByteBuffer b : src) {
                    b.clear().put(data, at, b.remaining()).flip();
                    at += b.limit();
                }
                while (Arrays.stream(src).anyMatch(ByteBuffer::hasRemaining)) {
                    CompletableFuture<Integer> f = src.length == 1 ? p.ch().write(src[0]) : p.ch().write(src);
                    if (!f.isDone() && !sawParked) {
                        sawParked = true;
                        drain.start();
                    }
                    Fixture.check(Fixture.get(f) > 0, "write moved nothing");
                }
                copies++;
            } while (parked && !sawParked);
            if (!parked) {
                drain.start();
            }
            p.ch().close();
            byte[] got = Fixture.get(drained);
            Fixture.check(got.length == copies * data.length, "peer got " + got.length + " bytes for " + copies);
            for (int c = 0; c < copies; c++) {
                Fixture.check(Arrays.equals(Arrays.copyOfRange(got, c * data.length, (c + 1) * data.length), data),
                        "copy " + c + " differs");
            }
        }
    }

    static void lateBoundReads(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            List<Fixture.Pair> pairs = new ArrayList<>();
            for (int i = 0; i < 12; i++) {
                pairs.add(fx.pair());
            }
            Fixture.Pair early = fx.pair();
            Fixture.writeFully(early.peer(), Fixture.pattern(10, 1));
            Thread.sleep(20);
            // Data waiting: served at once, in a pool buffer.
            ByteBuffer now = Fixture.get(early.ch().readPooled());
            Fixture.check(now.position() == 0 && now.limit() == 10 && now.isDirect(), "immediate pooled read " + now);
            early.ch().release(now);

            List<CompletableFuture<ByteBuffer>> reads = new ArrayList<>();
            for (Fixture.Pair p : pairs) {
                reads.add(p.ch().readPooled());
            }
            Thread.sleep(20);
            Fixture.check(reads.stream().noneMatch(CompletableFuture::isDone), "a read completed without data");
            fx.awaitInUse(fx.landing(), "with 12 reads waiting");
            for (int i = 0; i < pairs.size(); i++) {
                Fixture.writeFully(pairs.get(i).peer(), Fixture.pattern(100 + i, i));
            }
            for (int i = 0; i < pairs.size(); i++) {
                ByteBuffer b = Fixture.get(reads.get(i));
                byte[] got = new byte[b.remaining()];
                b.get(got);
                Fixture.check(Arrays.equals(got, Fixture.pattern(100 + i, i)), "channel " + i + " got other bytes");
                pairs.get(i).ch().release(b);
            }
            fx.awaitInUse(fx.landing(), "with the buffers given back");
        }
    }

    static void endOfStream(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair parked = fx.pair();
            Fixture.Pair atOnce = fx.pair();
            Fixture.Pair pooled = fx.pair();
            CompletableFuture<Integer> f = parked.ch().read(ByteBuffer.allocateDirect(64));
            CompletableFuture<ByteBuffer> g = pooled.ch().readPooled();
            parked.peer().shutdownOutput();
            pooled.peer().shutdownOutput();
            atOnce.peer().shutdownOutput();
            Fixture.check(Fixture.get(f) == -1, "parked read at end of stream");
            Fixture.check(Fixture.get(g) == null, "pooled read at end of stream");
            Thread.sleep(20);
            Fixture.check(Fixture.get(atOnce.ch().read(ByteBuffer.allocate(64))) == -1, "read at end of stream");
            // Half-closed by the peer: writing still works.
            Fixture.get(parked.ch().write(ByteBuffer.wrap(Fixture.pattern(9, 9))));
            Fixture.check(Arrays.equals(Fixture.readFully(parked.peer(), 9), Fixture.pattern(9, 9)), "after half-close");
            // Nothing to move: done at once with 0.
            Fixture.check(Fixture.get(atOnce.ch().read(ByteBuffer.allocate(0))) == 0, "empty read");
        }
    }

    static void handlerThreads(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            CompletableFuture<String> parked = new CompletableFuture<>();
            p.ch().read(ByteBuffer.allocateDirect(16), null, recorder(parked));
            Thread.sleep(20);
            Fixture.writeFully(p.peer(), new byte[3]);
            Fixture.check(Fixture.get(parked).startsWith("qorasync-harvester"), "parked read ran on " + parked.get());

            Fixture.writeFully(p.peer(), new byte[3]);
            Fixture.awaitReceived(p, 3);
            CompletableFuture<String> atOnce = new CompletableFuture<>();
            p.ch().read(ByteBuffer.allocateDirect(16), null, recorder(atOnce));
            Fixture.check(atOnce.isDone() && atOnce.get().equals(Thread.currentThread().getName()),
                    "immediate read ran on " + atOnce.getNow("nothing yet"));
        }
    }

    static CompletionHandler<Integer, Object> recorder(CompletableFuture<String> thread) {
        return new CompletionHandler<>() {
            public void completed(Integer n, Object a) {
                thread.complete(Thread.currentThread().getName());
            }

            public void failed(Throwable t, Object a) {
                thread.completeExceptionally(t);
            }
        };
    }

    /** 8 MiB each way at once; the writer outruns the socket buffers, so writes park. */
    static void bulk(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            int size = 8 << 20;
            byte[] out = Fixture.pattern(size, 11);
            byte[] in = Fixture.pattern(size, 13);
            Thread peer = new Thread(() -> {
                try {
                    Fixture.writeFully(p.peer(), in);
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            peer.start();
            // A thread of its own: blocked in the common pool it can leave the loops
            // below no worker (the pool has one on a machine with two processors).
            CompletableFuture<byte[]> echoed = new CompletableFuture<>();
            Thread reader = new Thread(() -> {
                try {
                    echoed.complete(Fixture.readFully(p.peer(), size));
                } catch (Throwable e) {
                    echoed.completeExceptionally(e);
                }
            });
            reader.setDaemon(true);
            reader.start();
            ByteBuffer src = ByteBuffer.allocateDirect(size).put(out).flip();
            ByteBuffer dst = ByteBuffer.allocate(size); // heap: copied through the pool
            CompletableFuture<Void> writes = loop(() -> p.ch().write(src), src);
            CompletableFuture<Void> reads = loop(() -> p.ch().read(dst), dst);
            Fixture.get(writes);
            Fixture.get(reads);
            peer.join();
            Fixture.check(Arrays.equals(Fixture.get(echoed), out), "peer got other bytes");
            Fixture.check(Arrays.equals(dst.array(), in), "read other bytes");
        }
    }

    /** Repeats a request until the buffer is used up, each one started from the previous one's completion. */
    static CompletableFuture<Void> loop(java.util.function.Supplier<CompletableFuture<Integer>> op, ByteBuffer b) {
        return op.get().thenComposeAsync(n -> {
            if (n < 0) {
                return CompletableFuture.failedFuture(new AssertionError("end of stream"));
            }
            return b.hasRemaining() ? loop(op, b) : CompletableFuture.completedFuture(null);
        });
    }

    static void spread() throws Exception {
        for (boolean shared : new boolean[] {false, true}) {
            try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(4).sharedPort(shared))) {
                for (int i = 0; i < 8; i++) {
                    fx.pair().ch().read(ByteBuffer.allocateDirect(8));
                }
                List<Integer> now = Fixture.epollRegistrations();
                now.removeIf(n -> n == 0);
                // Each port also holds the pipe that wakes its harvesters.
                List<Integer> expected = shared ? List.of(9) : List.of(3, 3, 3, 3);
                Fixture.check(now.equals(expected), (shared ? "shared" : "per harvester") + ": " + now);
                Fixture.check(fx.port.portCount() == (shared ? 1 : 4), "port count");
            }
        }
    }

    static void rawDescriptor() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            SocketChannel[] c = fx.connect(0);
            try (SocketChannel accepted = c[0]) {
                AsyncChannel raw = fx.port.register(fdOf(accepted));
                CompletableFuture<Integer> f = raw.read(ByteBuffer.allocateDirect(4));
                Fixture.writeFully(c[1], new byte[] {1, 2, 3});
                Fixture.check(Fixture.get(f) == 3, "raw read");
                raw.close();
                Fixture.check(accepted.isOpen(), "the raw descriptor's socket was closed");
                Fixture.writeFully(c[1], new byte[] {4});
                Fixture.check(Arrays.equals(Fixture.readFully(accepted, 1), new byte[] {4}), "socket unusable");
            }
        }
    }

    static int fdOf(SocketChannel ch) throws Exception {
        var m = Class.forName("sun.nio.ch.SelChImpl").getMethod("getFDVal");
        return (int) m.invoke(ch);
    }
}
