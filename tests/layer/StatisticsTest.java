import com.qor.io.async.CompletionPort;
import com.qor.io.async.PortStatistics;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;

/** The port's counters against a known sequence of requests, and the harvest's flight-recorder event. */
public final class StatisticsTest {
    static final String EVENT = "com.qor.io.async.Harvest";

    public static void main(String[] args) throws Exception {
        Fixture.run("statistics of a known sequence of requests", StatisticsTest::knownSequence);
        Fixture.run("a harvest event per batch while a recording enables it", () -> recording(true));
        Fixture.run("no harvest event while no recording enables it", () -> recording(false));
    }

    static void knownSequence() throws Exception {
        try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
            check(fx.port.statistics(), 0, 0, 0, 0, 0);
            Fixture.Pair p = fx.pair();
            Fixture.Pair q = fx.pair();
            // Served at once: a write, and a read of data already there.
            Fixture.get(p.ch().write(ByteBuffer.allocateDirect(4)));
            Fixture.readFully(p.peer(), 4);
            Fixture.writeFully(p.peer(), new byte[3]);
            Fixture.get(p.ch().read(ByteBuffer.allocateDirect(8)));
            // Never reaches the library: counted nowhere.
            Fixture.get(p.ch().read(ByteBuffer.allocateDirect(0)));
            check(fx.port.statistics(), 2, 0, 0, 0, 0);
            // Parked, then cancelled.
            p.ch().read(ByteBuffer.allocateDirect(8));
            Fixture.check(p.ch().cancelRead(), "parked read not withdrawn");
            check(fx.port.statistics(), 2, 1, 1, 0, 0);
            // Parked and completed by the harvester; its handler makes a read on q, which is held and parks.
            CountDownLatch delivered = new CountDownLatch(1);
            CompletableFuture<Integer> heldRead = new CompletableFuture<>();
            p.ch().read(ByteBuffer.allocateDirect(8), null, new CompletionHandler<Integer, Void>() {
                @Override
                public void completed(Integer n, Void a) {
                    q.ch().read(ByteBuffer.allocateDirect(8), null, new CompletionHandler<Integer, Void>() {
                        @Override
                        public void completed(Integer m, Void b) {
                            heldRead.complete(m);
                        }

                        @Override
                        public void failed(Throwable t, Void b) {
                            heldRead.completeExceptionally(t);
                        }
                    });
                    delivered.countDown();
                }

                @Override
                public void failed(Throwable t, Void a) {}
            });
            Fixture.writeFully(p.peer(), new byte[1]);
            Fixture.check(delivered.await(20, TimeUnit.SECONDS), "delivery");
            awaitParked(fx, 3);
            Fixture.writeFully(q.peer(), new byte[2]);
            Fixture.check(Fixture.get(heldRead) == 2, "held read");
            PortStatistics s = fx.port.statistics();
            check(s, 2, 3, 1, 2, 1);
            long waits = 0;
            long completions = 0;
            for (int n = 0; n <= s.maxBatchSize(); n++) {
                waits += s.batches(n);
                completions += n * s.batches(n);
            }
            Fixture.check(s.maxBatchSize() == 32, "max batch size " + s.maxBatchSize());
            Fixture.check(completions == s.completions(), "batch sizes add up to " + completions + ": " + s);
            Fixture.check(waits <= s.waits() && waits >= s.waits() - 1, "batch counts and waits: " + s);
            Fixture.check(s.emptyWaits() == s.batches(0), "empty waits: " + s);
            // Closed channels keep their counts in.
            p.ch().close();
            q.ch().close();
            check(fx.port.statistics(), 2, 3, 1, 2, 1);
        }
    }

    /** Waits until the count of parked requests reaches {@code n} (the held read is submitted after its batch). */
    static void awaitParked(Fixture fx, long n) throws InterruptedException {
        for (int i = 0; i < 2000 && fx.port.statistics().parked() < n; i++) {
            Thread.sleep(10);
        }
    }

    static void check(PortStatistics s, long atOnce, long parked, long cancels, long completions, long held) {
        String got = s.toString();
        Fixture.check(s.completedAtOnce() == atOnce, "completed at once, " + atOnce + " expected: " + got);
        Fixture.check(s.parked() == parked, "parked, " + parked + " expected: " + got);
        Fixture.check(s.cancels() == cancels, "cancels, " + cancels + " expected: " + got);
        Fixture.check(s.completions() == completions, "completions, " + completions + " expected: " + got);
        Fixture.check(s.held() == held, "held, " + held + " expected: " + got);
    }

    /** Parked reads completed one at a time: each is a batch of one. */
    static void recording(boolean enabled) throws Exception {
        int reads = 5;
        Path file = Files.createTempFile("harvest", ".jfr");
        try (Recording r = new Recording()) {
            if (enabled) {
                r.enable(EVENT);
            }
            r.start();
            try (Fixture fx = new Fixture(CompletionPort.builder().harvesters(1))) {
                Fixture.Pair p = fx.pair();
                for (int i = 0; i < reads; i++) {
                    CompletableFuture<Integer> f = p.ch().read(ByteBuffer.allocateDirect(8));
                    Thread.sleep(20); // parked before the data comes
                    Fixture.writeFully(p.peer(), new byte[1]);
                    Fixture.check(Fixture.get(f) == 1, "read " + i);
                }
            }
            r.stop();
            r.dump(file);
            List<RecordedEvent> events = RecordingFile.readAllEvents(file).stream()
                    .filter(e -> e.getEventType().getName().equals(EVENT)).toList();
            if (!enabled) {
                Fixture.check(events.isEmpty(), events.size() + " harvest events while disabled");
                return;
            }
            Fixture.check(events.size() >= reads, events.size() + " harvest events for " + reads + " batches");
            for (RecordedEvent e : events) {
                Fixture.check(e.getInt("size") >= 1, "batch size " + e.getInt("size"));
                Fixture.check(e.getLong("waitTime") >= 0, "wait " + e.getLong("waitTime"));
                Fixture.check(e.getThread().getJavaName().startsWith("qorasync-harvester"), "thread " + e.getThread());
            }
        } finally {
            Files.deleteIfExists(file);
        }
    }
}
