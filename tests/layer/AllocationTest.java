import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CompletableFuture;

/**
 * The steady path of the layer allocates nothing per request: handler API,
 * direct and heap buffers, on the calling thread (requests served at once) and on the
 * harvester (parked and held requests), counted by the VM per thread. The
 * build runs it with escape analysis off, so that an object the JIT usually
 * elides (a memory segment asked of a buffer on JDK 22 and later) counts.
 */
public final class AllocationTest {
    static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    /** Fixed slack for the whole measured run, not per request: a few late-loaded classes and the like. */
    static final long SLACK = 64 * 1024;
    static final int ROUNDS = 20_000;

    public static void main(String[] args) throws Exception {
        Fixture.check(THREADS.isThreadAllocatedMemorySupported(), "no per-thread allocation counts here");
        THREADS.setThreadAllocatedMemoryEnabled(true);
        Fixture.run("requests made on the caller allocate nothing there", AllocationTest::atOnce);
        Fixture.run("an echo loop of parked and held requests allocates nothing on the harvester",
                () -> echoLoop(ByteBuffer.allocateDirect(64), ROUNDS, 16 << 10));
        // Heap buffers move through a copy: a pool buffer for a small one, the
        // direction's own for one beyond a pool buffer, kept from request to request.
        Fixture.run("the same loop with a small heap buffer allocates nothing either",
                () -> echoLoop(ByteBuffer.allocate(64), ROUNDS, 16 << 10));
        // Pool buffers of 4 KiB put a 12 KiB one past them while its results stay
        // among those boxed once (a result beyond 16 KiB is a new Integer, as on the JDK).
        Fixture.run("the same loop with a heap buffer beyond a pool buffer allocates nothing either",
                () -> echoLoop(ByteBuffer.allocate(12 << 10), ROUNDS / 4, 4 << 10));
        Fixture.run("the same loop reading into pool buffers allocates nothing either",
                () -> echoLoop(ByteBuffer.allocateDirect(64), ROUNDS, 16 << 10, true));
    }

    /** A handler that counts its completions and keeps nothing. */
    static final class Count implements CompletionHandler<Integer, Object> {
        volatile long completed;
        volatile Throwable failure;

        @Override
        public void completed(Integer n, Object a) {
            completed++;
        }

        @Override
        public void failed(Throwable t, Object a) {
            failure = t;
        }
    }

    static void atOnce() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            Fixture.Pair p = fx.pair();
            ByteBuffer out = ByteBuffer.allocateDirect(64);
            ByteBuffer in = ByteBuffer.allocateDirect(64);
            Count count = new Count();
            // The peer answers each message, so the read after the write is served at once.
            Thread echo = echo(p, 64, 2 * ROUNDS);
            long before = 0;
            for (int phase = 0; phase < 2; phase++) {
                if (phase == 1) {
                    before = THREADS.getCurrentThreadAllocatedBytes();
                }
                for (int i = 0; i < ROUNDS; i++) {
                    p.ch().write(out.clear(), null, count);
                    in.clear();
                    while (in.position() < 64 && count.failure == null) {
                        // Served at once when the echo is back, else parked: then wait for the harvester.
                        long seen = count.completed;
                        p.ch().read(in, null, count);
                        while (count.completed == seen && count.failure == null) {
                            Thread.onSpinWait();
                        }
                    }
                }
            }
            long allocated = THREADS.getCurrentThreadAllocatedBytes() - before;
            Fixture.check(count.failure == null, "failed: " + count.failure);
            echo.join(20_000);
            Fixture.check(allocated <= SLACK, allocated + " bytes allocated over " + 2 * ROUNDS + " requests");
            System.out.println("     caller: " + allocated + " bytes over " + 2 * ROUNDS + " requests");
        }
    }

    /**
     * A handler on the harvester writes a message, reads its echo and writes
     * the next: the reads park or are held and submitted after their batch.
     */
    /** Measured runs of an echo loop at most, until one allocates nothing. */
    static final int MEASURED_RUNS = 8;

    static void echoLoop(ByteBuffer buf, int rounds, int poolBuffer) throws Exception {
        echoLoop(buf, rounds, poolBuffer, false);
    }

    static void echoLoop(ByteBuffer buf, int rounds, int poolBuffer, boolean pooledReads) throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1).bufferSize(poolBuffer)
                .threadName("alloc-harvester"))) {
            Fixture.Pair p = fx.pair();
            // The first loop and the measured ones; the peer's shut-down input ends the rest.
            Thread echo = echo(p, buf.capacity(), (1 + MEASURED_RUNS) * rounds);
            Loop loop = new Loop(p.ch(), buf, rounds, pooledReads);
            loop.start();
            Fixture.get(loop.done);
            Thread harvester = harvester("alloc-harvester");
            // The steady state is what is measured: a run that allocates is run again,
            // since code still being compiled (a loaded machine, a sanitized build)
            // allocates until its compilation lands, which on a machine running a dozen
            // test VMs can take more than three runs. An allocation of the library's
            // own shows in every run.
            long allocated = Long.MAX_VALUE;
            long before = 0;
            for (int run = 0; run < MEASURED_RUNS && allocated > SLACK; run++) {
                before = THREADS.getThreadAllocatedBytes(harvester.getId());
                long caller = THREADS.getCurrentThreadAllocatedBytes();
                loop = new Loop(p.ch(), buf, rounds, pooledReads);
                loop.start();
                Fixture.get(loop.done);
                allocated = THREADS.getThreadAllocatedBytes(harvester.getId()) - before
                        + THREADS.getCurrentThreadAllocatedBytes() - caller;
                if (allocated > SLACK) {
                    System.out.println("     run " + (run + 1) + ": " + allocated + " bytes over " + loop.requests
                            + " requests");
                }
            }
            p.peer().shutdownInput();
            echo.join(20_000);
            Fixture.check(!echo.isAlive(), "the echo thread did not end");
            Fixture.check(loop.requests >= 2 * rounds, "requests " + loop.requests);
            Fixture.check(allocated <= SLACK, allocated + " bytes allocated over " + loop.requests + " requests");
            System.out.println("     harvester " + (THREADS.getThreadAllocatedBytes(harvester.getId()) - before) + ", harvester and caller: " + allocated + " bytes over " + loop.requests + " requests");
        }
    }

    static final class Loop implements CompletionHandler<Integer, Boolean> {
        final AsyncChannel ch;
        final ByteBuffer buf;
        final CompletableFuture<Void> done = new CompletableFuture<>();
        int left;
        long requests;

        /** Reads into pool buffers ({@code readPooled}), each released once its bytes are counted. */
        final boolean pooledReads;
        int pooledBytes;
        final CompletionHandler<ByteBuffer, Boolean> pooled = new CompletionHandler<>() {
            @Override
            public void completed(ByteBuffer b, Boolean reading) {
                requests++;
                pooledBytes += b.remaining();
                ch.release(b);
                if (pooledBytes < buf.capacity()) {
                    ch.readPooled(Boolean.TRUE, this);
                    return;
                }
                pooledBytes = 0;
                next();
            }

            @Override
            public void failed(Throwable t, Boolean reading) {
                done.completeExceptionally(t);
            }
        };

        Loop(AsyncChannel ch, ByteBuffer buf, int rounds, boolean pooledReads) {
            this.ch = ch;
            this.buf = buf;
            this.left = rounds;
            this.pooledReads = pooledReads;
        }

        void start() {
            requests++;
            ch.write(buf.clear(), Boolean.FALSE, this);
        }

        @Override
        public void completed(Integer n, Boolean reading) {
            requests++;
            if (buf.hasRemaining()) {
                if (reading) {
                    ch.read(buf, Boolean.TRUE, this);
                } else {
                    ch.write(buf, Boolean.FALSE, this);
                }
            } else if (reading) {
                next();
            } else if (pooledReads) {
                ch.readPooled(Boolean.TRUE, pooled);
            } else {
                ch.read(buf.clear(), Boolean.TRUE, this);
            }
        }

        /** A message's echo is in: the next message, or the end. */
        void next() {
            if (--left == 0) {
                done.complete(null);
            } else {
                ch.write(buf.clear(), Boolean.FALSE, this);
            }
        }

        @Override
        public void failed(Throwable t, Boolean reading) {
            done.completeExceptionally(t);
        }
    }

    /** The peer sends back {@code messages} messages of {@code size} bytes. */
    static Thread echo(Fixture.Pair p, int size, int messages) {
        Thread t = new Thread(() -> {
            try {
                for (int i = 0; i < messages; i++) {
                    Fixture.writeFully(p.peer(), Fixture.readFully(p.peer(), size));
                }
            } catch (Exception | AssertionError e) {
                // the test fails on the missing echoes; a shut-down input ends a thread left waiting
            }
        });
        t.setDaemon(true);
        t.start();
        return t;
    }

    static Thread harvester(String prefix) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith(prefix)) {
                return t;
            }
        }
        throw new AssertionError("no harvester thread " + prefix);
    }
}
