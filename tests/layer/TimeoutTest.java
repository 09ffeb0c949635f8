import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import com.qor.io.async.PortStatistics;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.InterruptedByTimeoutException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Reads and writes of the layer with a time-out: withdrawn before any data
 * (the channel stays usable, nothing is lost), racing the data in the same
 * instant (one outcome each, every byte once and in order), and served at
 * once (no timer armed, as the port's statistics count them).
 */
public final class TimeoutTest {
    static final int RACE_BYTES = 400;

    public static void main(String[] args) throws Exception {
        for (Fixture.Config config : Fixture.CONFIGS) {
            String c = config.name() + ": ";
            Fixture.run(c + "a read timed out before data leaves the channel usable", () -> readTimesOut(config));
            Fixture.run(c + "a write timed out while the socket is full wrote nothing", () -> writeTimesOut(config));
            Fixture.run(c + "time-outs racing data: one outcome each, no byte lost", () -> raceData(config));
            Fixture.run(c + "a request served at once arms no timer", () -> servedAtOnce(config));
        }
        Fixture.run("time-outs of a dozen lengths, armed longest first, none early", TimeoutTest::manyLengths);
    }

    /** The outcome of one request with a handler, and how often the handler was called. */
    static final class Outcome implements CompletionHandler<Integer, Void> {
        final CompletableFuture<Integer> result = new CompletableFuture<>();
        final AtomicInteger calls = new AtomicInteger();
        volatile boolean onHarvester;
        private final AsyncChannel ch;

        Outcome(AsyncChannel ch) {
            this.ch = ch;
        }

        @Override
        public void completed(Integer n, Void a) {
            onHarvester = ch.port().isHarvesterThread();
            calls.incrementAndGet();
            result.complete(n);
        }

        @Override
        public void failed(Throwable t, Void a) {
            onHarvester = ch.port().isHarvesterThread();
            calls.incrementAndGet();
            result.completeExceptionally(t);
        }
    }

    static void readTimesOut(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            Outcome o = new Outcome(p.ch());
            ByteBuffer dst = ByteBuffer.allocate(16);
            p.ch().read(dst, 50, TimeUnit.MILLISECONDS, null, o);
            Fixture.expect(InterruptedByTimeoutException.class, Fixture.failure(o.result));
            Fixture.check(o.onHarvester, "the time-out was delivered off the port's harvesters");
            Fixture.check(dst.position() == 0, "a timed-out read moved the buffer");
            PortStatistics s = fx.port.statistics();
            Fixture.check(s.timersArmed() == 1 && s.timeouts() == 1, "one timer armed and fired: " + s);
            // The direction is free and the bytes that come later go to the next read.
            byte[] data = Fixture.pattern(7, 3);
            Fixture.writeFully(p.peer(), data);
            ByteBuffer next = ByteBuffer.allocate(16);
            Fixture.check(Fixture.get(p.ch().read(next)) == 7, "read after the time-out");
            Fixture.check(java.util.Arrays.equals(java.util.Arrays.copyOf(next.array(), 7), data), "bytes differ");
            Fixture.check(o.calls.get() == 1, "handler called " + o.calls.get() + " times");
        }
    }

    /**
     * Fills the socket with timed writes until one waits for room and times
     * out; the peer then drains the socket and must receive exactly the
     * bytes the writes reported, so the withdrawn write moved none.
     */
    static void writeTimesOut(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair(16 * 1024);
            ByteBuffer src = ByteBuffer.allocateDirect(64 * 1024);
            long written = 0;
            Throwable timedOut = null;
            for (int i = 0; i < 10_000 && timedOut == null; i++) {
                Outcome o = new Outcome(p.ch());
                src.clear();
                p.ch().write(src, 100, TimeUnit.MILLISECONDS, null, o);
                try {
                    written += o.result.get(20, TimeUnit.SECONDS);
                } catch (java.util.concurrent.ExecutionException e) {
                    timedOut = e.getCause();
                    Fixture.check(src.position() == 0, "a timed-out write moved the buffer");
                }
            }
            Fixture.expect(InterruptedByTimeoutException.class, timedOut);
            p.ch().shutdownOutput();
            long received = 0;
            ByteBuffer sink = ByteBuffer.allocate(64 * 1024);
            for (int n; (n = p.peer().read(sink.clear())) >= 0; ) {
                received += n;
            }
            Fixture.check(received == written, received + " bytes received for " + written + " written");
            // Usable again: a write after the time-out goes through.
            Fixture.check(Fixture.get(p.ch().write(ByteBuffer.allocate(0))) == 0, "write after the time-out");
        }
    }

    /**
     * The peer sends bytes one at a time while the channel reads them with a
     * time-out of about the gap between them, so many time-outs fire in the
     * same instant as the data. Every attempt must end exactly once, and the
     * bytes must arrive once each and in order.
     */
    static void raceData(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            CompletableFuture<Void> sent = new CompletableFuture<>();
            Thread sender = new Thread(() -> {
                try {
                    java.util.Random random = new java.util.Random(7);
                    for (int i = 0; i < RACE_BYTES; i++) {
                        p.peer().write(ByteBuffer.wrap(new byte[] {(byte) i}));
                        java.util.concurrent.locks.LockSupport.parkNanos(random.nextInt(1_500_000));
                    }
                    sent.complete(null);
                } catch (Exception e) {
                    sent.completeExceptionally(e);
                }
            });
            sender.start();
            List<Outcome> attempts = new ArrayList<>();
            ByteBuffer got = ByteBuffer.allocate(RACE_BYTES);
            long timeouts = 0;
            // Bytes still missing long after the sender is done are lost.
            for (int late = 0; got.hasRemaining() && late < 5_000; late += sent.isDone() ? 1 : 0) {
                Outcome o = new Outcome(p.ch());
                attempts.add(o);
                p.ch().read(got, 1_000_000, TimeUnit.NANOSECONDS, null, o);
                try {
                    Fixture.check(o.result.get(20, TimeUnit.SECONDS) > 0, "end of stream in the race");
                } catch (java.util.concurrent.ExecutionException e) {
                    Fixture.expect(InterruptedByTimeoutException.class, e.getCause());
                    timeouts++;
                }
            }
            sender.join();
            Fixture.get(sent);
            for (int i = 0; i < RACE_BYTES; i++) {
                Fixture.check(got.get(i) == (byte) i, "byte " + i + " is " + got.get(i));
            }
            // A second outcome of an attempt would come from a harvester; let one finish its round.
            CompletableFuture<Void> settled = new CompletableFuture<>();
            fx.port.execute(() -> settled.complete(null));
            Fixture.get(settled);
            for (Outcome o : attempts) {
                Fixture.check(o.calls.get() == 1, "an attempt ended " + o.calls.get() + " times");
            }
            PortStatistics s = fx.port.statistics();
            Fixture.check(s.timeouts() == timeouts, s.timeouts() + " time-outs counted, " + timeouts + " seen");
            Fixture.check(timeouts > 0, "no time-out fired: the race was not run");
        }
    }

    static void servedAtOnce(Fixture.Config config) throws Exception {
        try (Fixture fx = new Fixture(config.builder().get())) {
            Fixture.Pair p = fx.pair();
            Fixture.writeFully(p.peer(), Fixture.pattern(5, 9));
            Fixture.awaitReceived(p, 5);
            Outcome read = new Outcome(p.ch());
            p.ch().read(ByteBuffer.allocateDirect(8), 10, TimeUnit.SECONDS, null, read);
            Fixture.check(read.result.isDone(), "a read of data already there did not complete at once");
            Fixture.check(Fixture.get(read.result) == 5, "read at once");
            Outcome write = new Outcome(p.ch());
            p.ch().write(ByteBuffer.allocate(3), 10, TimeUnit.SECONDS, null, write);
            Fixture.check(Fixture.get(write.result) == 3, "write at once");
            PortStatistics s = fx.port.statistics();
            Fixture.check(s.completedAtOnce() == 2 && s.timersArmed() == 0, "timers armed for requests served at once: " + s);
            // One that waits arms its timer, and data before the time-out disarms it.
            Outcome parked = new Outcome(p.ch());
            p.ch().read(ByteBuffer.allocateDirect(8), 10, TimeUnit.SECONDS, null, parked);
            Fixture.writeFully(p.peer(), Fixture.pattern(2, 1));
            Fixture.check(Fixture.get(parked.result) == 2, "parked read");
            s = fx.port.statistics();
            Fixture.check(s.parked() == 1 && s.timersArmed() == 1 && s.timeouts() == 0, "one timer for the parked read: " + s);
        }
    }

    /**
     * More distinct time-outs at once than the timer keeps lists for, armed
     * longest first so that each new one is the earliest, and twice, so the
     * second set finds the lists of the first emptied: every read must time
     * out, and none before its time-out.
     */
    static void manyLengths() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            int n = 12;
            List<Fixture.Pair> pairs = new ArrayList<>();
            for (int i = 0; i < n; i++) {
                pairs.add(fx.pair());
            }
            for (int round = 0; round < 2; round++) {
                List<Outcome> outcomes = new ArrayList<>();
                long[] millis = new long[n];
                long start = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    millis[i] = 10L * (n - i) + 3L * round;
                    Outcome o = new Outcome(pairs.get(i).ch());
                    outcomes.add(o);
                    pairs.get(i).ch().read(ByteBuffer.allocate(4), millis[i], TimeUnit.MILLISECONDS, null, o);
                }
                List<CompletableFuture<Long>> ended = new ArrayList<>();
                for (Outcome o : outcomes) {
                    ended.add(o.result.handle((r, t) -> System.nanoTime()));
                }
                for (int i = 0; i < n; i++) {
                    Fixture.expect(InterruptedByTimeoutException.class, Fixture.failure(outcomes.get(i).result));
                    long took = TimeUnit.NANOSECONDS.toMillis(Fixture.get(ended.get(i)) - start);
                    Fixture.check(took >= millis[i], "a " + millis[i] + " ms time-out fired after " + took + " ms");
                }
            }
            PortStatistics s = fx.port.statistics();
            Fixture.check(s.timersArmed() == 2 * n && s.timeouts() == 2 * n, "every timer fired once: " + s);
        }
    }
}
