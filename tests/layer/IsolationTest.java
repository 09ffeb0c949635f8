import com.qor.io.async.CompletionPort;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;

/**
 * One request that cannot be settled, or a handler that throws, ends that
 * delivery alone: the harvester goes on serving every other channel of its port.
 */
public final class IsolationTest {
    /** How the caller disturbs a buffer while its request is outstanding. */
    record Disturbance(String name, Consumer<ByteBuffer> apply) {}

    static final Disturbance[] DISTURBANCES = {
        new Disturbance("limit shrunk to the position", b -> b.limit(b.position())),
        new Disturbance("flipped", ByteBuffer::flip),
    };

    public static void main(String[] args) throws Exception {
        for (Disturbance d : DISTURBANCES) {
            for (boolean direct : new boolean[] {false, true}) {
                String kind = (direct ? "direct" : "heap") + " buffer " + d.name();
                Fixture.run("read with a " + kind, () -> disturbedRead(d, direct));
                Fixture.run("write with a " + kind, () -> disturbedWrite(d, direct));
            }
        }
        Fixture.run("a throwing handler under a rethrowing uncaught-exception handler", IsolationTest::throwingHandler);
    }

    /** One harvester on one port, so that the channels share the harvester that meets the fault. */
    static Fixture oneHarvester() throws Exception {
        return new Fixture(CompletionPort.builder().harvesters(1));
    }

    static ByteBuffer buffer(int n, boolean direct) {
        return direct ? ByteBuffer.allocateDirect(n) : ByteBuffer.allocate(n);
    }

    static void disturbedRead(Disturbance d, boolean direct) throws Exception {
        try (Fixture fx = oneHarvester()) {
            Fixture.Pair bad = fx.pair();
            Fixture.Pair good = fx.pair();
            ByteBuffer b = buffer(64, direct);
            b.position(8);
            CompletableFuture<Integer> victim = bad.ch().read(b);
            CompletableFuture<Integer> other = good.ch().read(ByteBuffer.allocateDirect(64));
            d.apply().accept(b);
            Fixture.writeFully(bad.peer(), Fixture.pattern(16, 1));
            Fixture.writeFully(good.peer(), Fixture.pattern(16, 2));
            Fixture.expect(RuntimeException.class, Fixture.failure(victim));
            Fixture.check(Fixture.get(other) == 16, "the other channel's read");
            assertHarvesterServes(fx);
            fx.awaitInUse(fx.landing(), "copies of the failed read");
        }
    }

    static void disturbedWrite(Disturbance d, boolean direct) throws Exception {
        try (Fixture fx = oneHarvester()) {
            Fixture.Pair bad = fx.pair(4096);
            Fixture.Pair good = fx.pair();
            ByteBuffer b = buffer(1 << 16, direct);
            CompletableFuture<Integer> victim;
            do {
                victim = bad.ch().write(b.clear().position(8));
            } while (victim.isDone());
            CompletableFuture<Integer> other = good.ch().read(ByteBuffer.allocateDirect(64));
            d.apply().accept(b);
            Thread drain = new Thread(() -> {
                try {
                    Fixture.readAll(bad.peer());
                } catch (Exception e) {
                    // the peer is closed under it at the end
                }
            });
            drain.setDaemon(true);
            drain.start();
            Fixture.expect(RuntimeException.class, Fixture.failure(victim));
            Fixture.writeFully(good.peer(), Fixture.pattern(16, 2));
            Fixture.check(Fixture.get(other) == 16, "the other channel's read");
            assertHarvesterServes(fx);
            bad.ch().close();
            drain.join(20_000);
            fx.awaitInUse(fx.landing(), "copies of the failed write");
        }
    }

    /**
     * A handler that throws, on a harvester whose uncaught-exception handler
     * (the default one) throws again: every later completion is still delivered.
     */
    static void throwingHandler() throws Exception {
        Thread.UncaughtExceptionHandler saved = Thread.getDefaultUncaughtExceptionHandler();
        AtomicInteger reported = new AtomicInteger();
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> {
            reported.incrementAndGet();
            throw new IllegalStateException("rethrown by the default handler", e);
        });
        try (Fixture fx = oneHarvester()) {
            int rounds = 5;
            CountDownLatch calls = new CountDownLatch(rounds);
            for (int i = 0; i < rounds; i++) {
                Fixture.Pair p = fx.pair();
                p.ch().read(ByteBuffer.allocateDirect(8), null, new CompletionHandler<Integer, Void>() {
                    @Override
                    public void completed(Integer n, Void a) {
                        calls.countDown();
                        throw new IllegalStateException("handler fails");
                    }

                    @Override
                    public void failed(Throwable t, Void a) {
                        throw new IllegalStateException("handler fails", t);
                    }
                });
                Fixture.writeFully(p.peer(), new byte[1]);
                assertHarvesterServes(fx);
            }
            Fixture.check(calls.await(20, TimeUnit.SECONDS), "handlers called: " + (rounds - calls.getCount()));
            Fixture.check(reported.get() == rounds, "reported to the uncaught-exception handler: " + reported.get());
        } finally {
            Thread.setDefaultUncaughtExceptionHandler(saved);
        }
    }

    /** A fresh channel of the port still gets its parked read completed. */
    static void assertHarvesterServes(Fixture fx) throws Exception {
        Fixture.Pair probe = fx.pair();
        CompletableFuture<Integer> r = probe.ch().read(ByteBuffer.allocateDirect(8));
        Fixture.writeFully(probe.peer(), new byte[3]);
        Fixture.check(Fixture.get(r) == 3, "a later read on the same harvester");
        probe.ch().close();
    }
}
