// LoadClient.java: drives an echo server over plain blocking NIO sockets from
// a few threads; each thread sends one message on each of its connections,
// then reads every echo back, checking every byte and timing each message.
package demo.raw;

import java.io.IOException;
import java.net.SocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

public final class LoadClient {
    /** The demos' flags, with their defaults. */
    public static final class Options {
        public int connections = 64;
        public int harvesters = 4;
        public int size = 64;
        public double seconds = 3;
        public int clientThreads = 4;

        /** Reads the flags; prints the usage and exits on one it does not know. */
        public static Options parse(String[] args) {
            Options o = new Options();
            for (int i = 0; i < args.length; i++) {
                String value = i + 1 < args.length ? args[i + 1] : "";
                switch (args[i]) {
                    case "--connections": o.connections = Integer.parseInt(value); i++; break;
                    case "--threads": o.harvesters = Integer.parseInt(value); i++; break;
                    case "--size": o.size = Integer.parseInt(value); i++; break;
                    case "--seconds": o.seconds = Double.parseDouble(value); i++; break;
                    case "--client-threads": o.clientThreads = Integer.parseInt(value); i++; break;
                    default:
                        System.err.println("usage: EchoDemo [--connections N] [--threads N] [--size BYTES]"
                                + " [--seconds S] [--client-threads N]");
                        System.exit(2);
                }
            }
            return o;
        }
    }

    /** What a run measured. */
    public static final class Result {
        public final long messages;
        public final long bytes;
        public final long[] latenciesNanos;  // sorted
        public final double seconds;

        Result(long messages, long bytes, long[] latenciesNanos, double seconds) {
            this.messages = messages;
            this.bytes = bytes;
            this.latenciesNanos = latenciesNanos;
            this.seconds = seconds;
        }

        /**
         * Prints throughput and latency, and exits with 1 when no message
         * was exchanged. The client checks every echoed byte and fails the
         * run on a mismatch, so a run that gets here verified them all.
         */
        public void print() {
            System.out.printf("messages/s: %,.0f  (%,d messages, %.1f MB/s each way)%n",
                    messages / seconds, messages, bytes / seconds / 1e6);
            System.out.printf("latency: p50 %.1f us  p99 %.1f us  p99.9 %.1f us%n",
                    percentile(50) / 1e3, percentile(99) / 1e3, percentile(99.9) / 1e3);
            System.out.println(messages > 0 ? "all bytes verified" : "no messages exchanged");
            if (messages == 0) System.exit(1);
        }

        public long percentile(double p) {
            if (latenciesNanos.length == 0) return 0;
            int i = (int) Math.ceil(p / 100.0 * latenciesNanos.length) - 1;
            return latenciesNanos[Math.max(0, Math.min(i, latenciesNanos.length - 1))];
        }
    }

    private final SocketAddress server;
    private final int connections;
    private final int threads;
    private final int messageSize;

    public LoadClient(SocketAddress server, int connections, int threads, int messageSize) {
        this.server = server;
        this.connections = connections;
        this.threads = Math.max(1, Math.min(threads, connections));
        this.messageSize = messageSize;
    }

    public Result run(double seconds) throws Exception {
        List<SocketChannel> sockets = new ArrayList<>();
        for (int i = 0; i < connections; i++) {
            SocketChannel s = SocketChannel.open(server);
            s.setOption(StandardSocketOptions.TCP_NODELAY, true);
            sockets.add(s);
        }
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        Worker[] workers = new Worker[threads];
        Thread[] running = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            List<SocketChannel> mine = new ArrayList<>();
            for (int i = t; i < connections; i += threads) mine.add(sockets.get(i));
            workers[t] = new Worker(mine, t, deadline);
            running[t] = new Thread(workers[t], "client-" + t);
        }
        long start = System.nanoTime();
        for (Thread t : running) t.start();
        for (Thread t : running) t.join();
        double elapsed = (System.nanoTime() - start) / 1e9;
        for (SocketChannel s : sockets) s.close();

        long messages = 0;
        List<long[]> all = new ArrayList<>();
        for (Worker w : workers) {
            if (w.failure != null) throw w.failure;
            messages += w.count;
            all.add(Arrays.copyOf(w.latencies, w.count));
        }
        long[] latencies = all.stream().flatMapToLong(Arrays::stream).sorted().toArray();
        return new Result(messages, messages * messageSize, latencies, elapsed);
    }

    private final class Worker implements Runnable {
        final List<SocketChannel> sockets;
        final int id;
        final long deadline;
        long[] latencies = new long[1 << 16];
        int count;
        Exception failure;

        Worker(List<SocketChannel> sockets, int id, long deadline) {
            this.sockets = sockets;
            this.id = id;
            this.deadline = deadline;
        }

        @Override
        public void run() {
            ByteBuffer out = ByteBuffer.allocateDirect(messageSize);
            ByteBuffer in = ByteBuffer.allocateDirect(messageSize);
            long[] sent = new long[sockets.size()];
            try {
                for (long round = 0; System.nanoTime() < deadline; round++) {
                    for (int k = 0; k < sockets.size(); k++) {
                        fill(out, round, k);
                        sent[k] = System.nanoTime();
                        while (out.hasRemaining()) sockets.get(k).write(out);
                    }
                    for (int k = 0; k < sockets.size(); k++) {
                        in.clear();
                        while (in.hasRemaining()) {
                            if (sockets.get(k).read(in) < 0) throw new IOException("server closed");
                        }
                        record(System.nanoTime() - sent[k]);
                        check(in, round, k);
                    }
                }
            } catch (Exception e) {
                failure = e;
            }
        }

        private byte expected(long round, int k, int i) {
            return (byte) (round * 131 + k * 17 + id * 7 + i);
        }

        private void fill(ByteBuffer b, long round, int k) {
            b.clear();
            for (int i = 0; i < messageSize; i++) b.put(expected(round, k, i));
            b.flip();
        }

        private void check(ByteBuffer b, long round, int k) throws IOException {
            for (int i = 0; i < messageSize; i++) {
                if (b.get(i) != expected(round, k, i)) {
                    throw new IOException("byte " + i + " of round " + round + " came back wrong");
                }
            }
        }

        private void record(long nanos) {
            if (count == latencies.length) latencies = Arrays.copyOf(latencies, count * 2);
            latencies[count++] = nanos;
        }
    }
}
