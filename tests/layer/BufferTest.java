import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import com.qor.io.async.Iocb;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntFunction;

/**
 * Every kind of buffer a server hands the layer (heap, direct, mapped, and on
 * JDK 22 and later buffers of shared and confined arenas) across read, write,
 * scatter and gather; requests the layer refuses, which must leave their
 * direction usable; and heap buffers moved in copies sized to their bytes.
 * Runs with a 64 MiB direct-memory limit.
 */
public final class BufferTest {
    /** A kind of buffer, and whether requests take it (a confined arena's is refused). */
    record Kind(String name, IntFunction<ByteBuffer> make, boolean refused) {}

    static final List<AutoCloseable> OPEN = new ArrayList<>();

    static List<Kind> kinds() {
        List<Kind> kinds = new ArrayList<>(List.of(
                new Kind("heap", ByteBuffer::allocate, false),
                new Kind("direct", ByteBuffer::allocateDirect, false),
                new Kind("mapped", BufferTest::mapped, false)));
        if (Arenas.AVAILABLE) {
            kinds.add(new Kind("shared arena", n -> Arenas.buffer(Opened.shared(), n), false));
            kinds.add(new Kind("confined arena", n -> Arenas.buffer(Opened.confined(), n), true));
        } else {
            System.out.println("skip arena buffers: java.lang.foreign needs JDK 22 or later, this is "
                    + Runtime.version());
        }
        return kinds;
    }

    /** A refused request and the exception the caller must get at once. */
    record Refusal(String name, Class<? extends Throwable> thrown, Submit submit) {}

    interface Submit {
        void run(AsyncChannel ch, CompletionHandler<Integer, Object> h) throws Exception;
    }

    static List<Refusal> refusals() {
        List<Refusal> r = new ArrayList<>(List.of(
                new Refusal("write(null)", NullPointerException.class, (ch, h) -> ch.write((ByteBuffer) null, null, h)),
                new Refusal("a gathering write with a null entry", NullPointerException.class,
                        (ch, h) -> ch.write(new ByteBuffer[] {ByteBuffer.allocate(4), null}, null, h)),
                new Refusal("a scattering read with a null entry", NullPointerException.class,
                        (ch, h) -> ch.read(new ByteBuffer[] {ByteBuffer.allocateDirect(4), null}, null, h)),
                new Refusal("a read into a read-only buffer", IllegalArgumentException.class,
                        (ch, h) -> ch.read(ByteBuffer.allocate(4).asReadOnlyBuffer(), null, h))));
        if (Arenas.AVAILABLE) {
            r.add(new Refusal("a write from a confined arena", IllegalStateException.class,
                    (ch, h) -> ch.write(Arenas.buffer(Opened.confined(), 4), null, h)));
            r.add(new Refusal("a scattering read, heap then confined arena", IllegalStateException.class,
                    (ch, h) -> ch.read(new ByteBuffer[] {ByteBuffer.allocate(4), Arenas.buffer(Opened.confined(), 4)},
                            null, h)));
            r.add(new Refusal("a gathering write, 2 MiB of heap then a confined arena past the copy's bound",
                    IllegalStateException.class, (ch, h) -> ch.write(new ByteBuffer[] {ByteBuffer.allocate(2 << 20),
                            Arenas.buffer(Opened.confined(), 4)}, null, h)));
            r.add(new Refusal("a read into a closed shared arena", IllegalStateException.class,
                    (ch, h) -> {
                        Object arena = Opened.shared();
                        ByteBuffer b = Arenas.buffer(arena, 4);
                        Arenas.close(arena);
                        ch.read(b, null, h);
                    }));
            r.add(new Refusal("a gathering write, heap then a closed shared arena", IllegalStateException.class,
                    (ch, h) -> {
                        Object arena = Opened.shared();
                        ByteBuffer b = Arenas.buffer(arena, 4);
                        Arenas.close(arena);
                        ch.write(new ByteBuffer[] {ByteBuffer.allocate(4), b}, null, h);
                    }));
        }
        return r;
    }

    /** Runs only the cases whose names hold this, when given as the argument. */
    static String only = "";

    static void run(String name, Fixture.Case c) {
        if (name.contains(only)) {
            Fixture.run(name, c);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 1 && args[0].equals("without-opens")) {
            withoutOpens();
            return;
        }
        only = args.length == 1 ? args[0] : "";
        for (Kind kind : kinds()) {
            for (boolean vectored : new boolean[] {false, true}) {
                String read = vectored ? "scatter into " : "read into ";
                String write = vectored ? "gather from " : "write from ";
                run(read + kind.name(), () -> read(kind, vectored));
                run(write + kind.name(), () -> write(kind, vectored));
            }
        }
        for (Refusal r : refusals()) {
            run("refused and the direction still works: " + r.name(), () -> refused(r));
        }
        if (Arenas.AVAILABLE) {
            run("a shared arena closed while its read is parked: the read fails, nothing is stored",
                    BufferTest::arenaClosedWhileParked);
        }
        run("a gathering write of 8,192 one-byte heap buffers moves them all in one copy",
                BufferTest::manySmallHeapBuffers);
        run("one large heap buffer moves far more than a pool buffer per read and per write",
                BufferTest::largeHeapBuffers);
        if (Arenas.AVAILABLE) {
            run("Iocb.addressOf names element 0 of a shared arena's buffer", () -> {
                ByteBuffer b = Arenas.buffer(Opened.shared(), 64).position(8);
                Fixture.check(Iocb.addressOf(b.slice()) == Iocb.addressOf(b) + 8, "not element 0");
            });
        }
        run("buffer addresses are those of element 0 without sun.nio.ch opened", BufferTest::childWithoutOpens);
        for (AutoCloseable c : OPEN) {
            c.close();
        }
    }

    // ---- the buffer kinds ----

    /** Buffers of the kind, sizes 5, 300, 40 for a vectored request, else one of 345. */
    static ByteBuffer[] make(Kind kind, boolean vectored) {
        int[] sizes = vectored ? new int[] {5, 300, 40} : new int[] {345};
        ByteBuffer[] b = new ByteBuffer[sizes.length];
        for (int i = 0; i < b.length; i++) {
            b[i] = kind.make().apply(sizes[i]);
        }
        return b;
    }

    static void read(Kind kind, boolean vectored) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            ByteBuffer[] dst = make(kind, vectored);
            if (kind.refused()) {
                expectRefused(fx, p, () -> start(p.ch(), true, dst));
                return;
            }
            byte[] data = Fixture.pattern(345, 7);
            CompletableFuture<Integer> f = start(p.ch(), true, dst); // parked: the peer writes later
            if (kind.name().equals("heap")) {
                // Its copy went back when it parked: the data lands in a harvester's buffer.
                fx.awaitInUse(fx.landing(), "a parked heap read holds a copy");
            }
            Fixture.writeFully(p.peer(), data);
            int got = Fixture.get(f);
            while (got < data.length) {
                got += Fixture.get(start(p.ch(), true, dst));
            }
            ByteBuffer all = ByteBuffer.allocate(data.length);
            for (ByteBuffer b : dst) {
                all.put(Fixture.consumed(b));
            }
            Fixture.check(Arrays.equals(all.array(), data), "bytes differ");
        }
    }

    static void write(Kind kind, boolean vectored) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            ByteBuffer[] src = make(kind, vectored);
            if (kind.refused()) {
                expectRefused(fx, p, () -> start(p.ch(), false, src));
                return;
            }
            byte[] data = Fixture.pattern(345, 9);
            int at = 0;
            for (ByteBuffer b : src) {
                b.put(data, at, b.remaining()).flip();
                at += b.limit();
            }
            int sent = 0;
            while (sent < data.length) {
                sent += Fixture.get(start(p.ch(), false, src));
            }
            Fixture.check(Arrays.equals(Fixture.readFully(p.peer(), data.length), data), "bytes differ");
        }
    }

    static CompletableFuture<Integer> start(AsyncChannel ch, boolean read, ByteBuffer[] b) {
        if (b.length == 1) {
            return read ? ch.read(b[0]) : ch.write(b[0]);
        }
        return read ? ch.read(b) : ch.write(b);
    }

    /** The confined arena's request throws at once, as the JDK's asynchronous channels refuse such a buffer. */
    static void expectRefused(Fixture fx, Fixture.Pair p, Fixture.Case c) throws Exception {
        try {
            c.run();
            throw new AssertionError("a confined arena's buffer was taken");
        } catch (IllegalStateException e) {
            Fixture.check("Confined session not supported".equals(e.getMessage()), "refused with " + e);
        }
        usable(fx, p);
    }

    // ---- refused requests ----

    static void refused(Refusal r) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            AtomicReference<Object> delivered = new AtomicReference<>();
            CompletionHandler<Integer, Object> h = new CompletionHandler<>() {
                public void completed(Integer n, Object a) {
                    delivered.set(n);
                }

                public void failed(Throwable t, Object a) {
                    delivered.set(t);
                }
            };
            try {
                r.submit().run(p.ch(), h);
                throw new AssertionError("not refused");
            } catch (Exception e) {
                Fixture.expect(r.thrown(), e);
            }
            usable(fx, p);
            p.ch().close();
            Thread.sleep(50);
            Fixture.check(delivered.get() == null, "the refused call got an outcome later: " + delivered.get());
        }
    }

    /** Both directions still take requests, and no copy of the refused one is left out of the pool. */
    static void usable(Fixture fx, Fixture.Pair p) throws Exception {
        fx.awaitInUse(fx.landing(), "a copy of the refused request is still out");
        ByteBuffer out = ByteBuffer.wrap(new byte[] {1, 2, 3});
        Fixture.check(Fixture.get(p.ch().write(out)) == 3, "the write after the refusal");
        Fixture.check(Arrays.equals(Fixture.readFully(p.peer(), 3), new byte[] {1, 2, 3}), "peer got other bytes");
        Fixture.writeFully(p.peer(), new byte[] {4, 5});
        ByteBuffer in = ByteBuffer.allocate(2);
        while (in.hasRemaining()) {
            Fixture.get(p.ch().read(in));
        }
        Fixture.check(in.get(0) == 4 && in.get(1) == 5, "the read after the refusal");
    }

    // ---- arenas closed under a request ----

    /**
     * The read parks with its copy; the arena's owner closes it; the peer's
     * bytes must not reach the freed memory: the read fails with the buffer's
     * own exception, and the channel reads on.
     */
    static void arenaClosedWhileParked() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            Object arena = Opened.shared();
            CompletableFuture<Integer> f = p.ch().read(Arenas.buffer(arena, 64));
            Thread.sleep(20);
            Fixture.check(!f.isDone(), "the read completed with no data sent");
            Arenas.close(arena);
            Fixture.writeFully(p.peer(), Fixture.pattern(16, 1));
            Fixture.expect(IllegalStateException.class, Fixture.failure(f));
            Fixture.writeFully(p.peer(), new byte[] {9});
            ByteBuffer in = ByteBuffer.allocate(1);
            Fixture.check(Fixture.get(p.ch().read(in)) == 1 && in.get(0) == 9, "the next read");
        }
    }

    // ---- heap copies ----

    /** One pool buffer per heap buffer would be 128 MiB, twice the direct-memory limit. */
    static void manySmallHeapBuffers() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            int n = 8192;
            ByteBuffer[] src = new ByteBuffer[n];
            byte[] data = Fixture.pattern(n, 3);
            for (int i = 0; i < n; i++) {
                src[i] = ByteBuffer.wrap(data, i, 1).slice();
            }
            int sent = Fixture.get(p.ch().write(src));
            Fixture.check(sent == n, "wrote " + sent + " of " + n);
            Fixture.check(Arrays.stream(src).noneMatch(ByteBuffer::hasRemaining), "positions not advanced");
            Fixture.check(Arrays.equals(Fixture.readFully(p.peer(), n), data), "peer got other bytes");
            fx.awaitInUse(fx.landing(), "the copy went back to the pool");
            usable(fx, p);
        }
    }

    static void largeHeapBuffers() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            int poolBuffer = fx.port.pool().bufferSize();
            // Write: a peer that does not read yet takes far more than a pool buffer at once.
            ByteBuffer out = ByteBuffer.wrap(Fixture.pattern(4 << 20, 5));
            int sent = Fixture.get(p.ch().write(out));
            Fixture.check(sent > 4 * poolBuffer, "one write of a 4 MiB heap buffer moved " + sent + " bytes");
            Fixture.check(out.position() == sent, "position " + out.position() + " for " + sent);
            Fixture.check(Arrays.equals(Fixture.readFully(p.peer(), sent), Arrays.copyOf(out.array(), sent)),
                    "peer got other bytes");
            // Read: with 96 KiB received (a socket that is not read holds about 128 KB),
            // one read of a 1 MiB heap buffer takes more than a pool buffer.
            byte[] data = Fixture.pattern(512 << 10, 6);
            Fixture.writeFully(p.peer(), data);
            Fixture.awaitReceived(p, 96 << 10);
            ByteBuffer in = ByteBuffer.allocate(1 << 20);
            int got = Fixture.get(p.ch().read(in));
            Fixture.check(got > 4 * poolBuffer, "one read into a 1 MiB heap buffer moved " + got + " bytes");
            while (in.position() < data.length) {
                Fixture.get(p.ch().read(in));
            }
            Fixture.check(Arrays.equals(Fixture.consumed(in), data), "bytes read differ");
            fx.awaitInUse(fx.landing(), "no pool buffer held");
        }
    }

    // ---- addresses without sun.nio.ch ----

    /** Runs {@link #withoutOpens} in a VM of the same java without --add-opens. */
    static void childWithoutOpens() throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(ProcessHandle.current().info().command().orElseThrow());
        cmd.add("-Xcheck:jni");
        if (Runtime.version().feature() >= 22) {
            cmd.add("--enable-native-access=ALL-UNNAMED");
        }
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add("BufferTest");
        cmd.add("without-opens");
        Process child = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        String out = new String(child.getInputStream().readAllBytes());
        int rc = child.waitFor();
        System.out.print(out.lines().map(l -> "     child: " + l + "\n").reduce("", String::concat));
        Fixture.check(rc == 0, "the child failed with status " + rc);
        Fixture.check(!out.contains("WARNING in native method"), "the child's VM reported JNI misuse");
    }

    static void withoutOpens() throws Exception {
        Fixture.check(!Object.class.getModule().isOpen("sun.nio.ch", BufferTest.class.getModule()),
                "sun.nio.ch is open here");
        Fixture.run("Iocb.addressOf names element 0 whatever the position", () -> {
            ByteBuffer b = ByteBuffer.allocateDirect(64);
            long base = Iocb.addressOf(b);
            b.position(10);
            Fixture.check(Iocb.addressOf(b) == base, "moved by " + (Iocb.addressOf(b) - base));
            ByteBuffer slice = b.slice();
            Fixture.check(Iocb.addressOf(slice) == base + 10, "a slice's element 0");
        });
        // The layer itself needs sun.nio.ch opened on JDK 22 and later (it reads the
        // descriptors of its pipes); without it only the raw binding runs, which this checks.
    }

    // ---- helpers ----

    static ByteBuffer mapped(int n) {
        try {
            Path file = Files.createTempFile("qor-mapped", ".bin");
            file.toFile().deleteOnExit();
            try (FileChannel fc = FileChannel.open(file, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
                return fc.map(FileChannel.MapMode.READ_WRITE, 0, n);
            }
        } catch (java.io.IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    /** Arenas the run opened, closed at its end unless a case closed them. */
    static final class Opened {
        static Object shared() {
            return track(Arenas.shared());
        }

        static Object confined() {
            return track(Arenas.confined());
        }

        private static Object track(Object arena) {
            OPEN.add(() -> {
                try {
                    Arenas.close(arena);
                } catch (IllegalStateException alreadyClosed) {
                    // closed by its case
                }
            });
            return arena;
        }
    }
}
