// EchoDemo.java: runs the layer's echo server and the load client of the raw
// demo in one process for a few seconds of loopback traffic.
package demo.layer;

import demo.raw.LoadClient;
import java.io.File;

public final class EchoDemo {
    public static void main(String[] args) throws Exception {
        int connections = 64;
        int harvesters = 4;
        int size = 64;
        double seconds = 3;
        int clientThreads = 4;
        for (int i = 0; i + 1 < args.length; i += 2) {
            String v = args[i + 1];
            switch (args[i]) {
                case "--connections" -> connections = Integer.parseInt(v);
                case "--threads" -> harvesters = Integer.parseInt(v);
                case "--size" -> size = Integer.parseInt(v);
                case "--seconds" -> seconds = Double.parseDouble(v);
                case "--client-threads" -> clientThreads = Integer.parseInt(v);
                default -> throw new IllegalArgumentException("unknown flag " + args[i]);
            }
        }
        System.out.println(new File("traceaio.txt").isDirectory()
                ? "tracing off: ./traceaio.txt is a directory"
                : "tracing ON: the library appends to ./traceaio.txt (expect far lower numbers)");
        System.out.printf("layer echo over loopback: %d connections, %d harvesters (one port each),"
                + " %d-byte messages, %d client threads, %.1f s%n",
                connections, harvesters, size, clientThreads, seconds);
        LoadClient.Result r;
        try (EchoServer server = new EchoServer(harvesters, 0)) {
            r = new LoadClient(server.address(), connections, clientThreads, size).run(seconds);
        }
        System.out.printf("messages/s: %,.0f  (%,d messages, %.1f MB/s each way)%n",
                r.messages / r.seconds, r.messages, r.bytes / r.seconds / 1e6);
        System.out.printf("latency: p50 %.1f us  p99 %.1f us  p99.9 %.1f us%n",
                r.percentile(50) / 1e3, r.percentile(99) / 1e3, r.percentile(99.9) / 1e3);
        // The client checks every echoed byte and fails the run on a mismatch.
        System.out.println(r.messages > 0 ? "all bytes verified" : "no messages exchanged");
        if (r.messages == 0) {
            System.exit(1);
        }
    }
}
