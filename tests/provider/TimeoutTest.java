import java.nio.ByteBuffer;
import java.nio.channels.InterruptedByTimeoutException;
import java.util.List;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.TimeUnit;

/**
 * A read's time-out firing in the same instant as its data arrives: exactly
 * one outcome per read, and whatever a withdrawn read did not take is there
 * for the next one.
 */
public final class TimeoutTest {
    private static final List<Harness.Case> CASES = List.of(
            new Harness.Case("a time-out racing the data: one outcome each, no byte lost", env -> {
                Harness.Pair p = env.pair();
                int rounds = 300;
                int timedOut = 0;
                ByteBuffer in = ByteBuffer.allocate(rounds);
                for (int i = 0; i < rounds; i++) {
                    Harness.Result<Integer> r = new Harness.Result<>();
                    p.ch().read(in, 200, TimeUnit.MICROSECONDS, "att", r);
                    spin(ThreadLocalRandom.current().nextLong(400_000));
                    p.peer().write(ByteBuffer.wrap(new byte[] {(byte) i}));
                    r.await();
                    if (r.isFailure(InterruptedByTimeoutException.class)) {
                        timedOut++;
                    }
                    // Catch up, so that the next round starts with nothing to read.
                    while (in.position() < i + 1) {
                        Harness.check(Harness.get(p.ch().read(in)) > 0, "end of stream in round " + i);
                    }
                }
                in.flip();
                for (int i = 0; i < rounds; i++) {
                    Harness.check(in.get(i) == (byte) i, "byte " + i + " is " + in.get(i));
                }
                Harness.check(in.remaining() == rounds, "read " + in.remaining() + " bytes");
                System.out.println("    time-outs that won: " + timedOut + " of " + rounds);
            }));

    private TimeoutTest() {}

    public static void main(String[] args) throws Exception {
        Harness.main("timeout", CASES);
    }

    private static void spin(long nanos) {
        long end = System.nanoTime() + nanos;
        while (System.nanoTime() < end) {
            Thread.onSpinWait();
        }
    }
}
