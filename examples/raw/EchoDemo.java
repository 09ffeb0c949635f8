// EchoDemo.java: runs the echo server and the load client in one process for
// a few seconds of loopback traffic and prints what they measured.
package demo.raw;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;
import java.io.File;

public final class EchoDemo {
    public static void main(String[] args) throws Exception {
        int connections = 64;
        int harvesters = 4;
        int size = 64;
        double seconds = 3;
        int clientThreads = 4;
        for (int i = 0; i < args.length; i++) {
            String value = i + 1 < args.length ? args[i + 1] : "";
            switch (args[i]) {
                case "--connections": connections = Integer.parseInt(value); i++; break;
                case "--threads": harvesters = Integer.parseInt(value); i++; break;
                case "--size": size = Integer.parseInt(value); i++; break;
                case "--seconds": seconds = Double.parseDouble(value); i++; break;
                case "--client-threads": clientThreads = Integer.parseInt(value); i++; break;
                default:
                    System.err.println("usage: EchoDemo [--connections N] [--threads N] [--size BYTES]"
                            + " [--seconds S] [--client-threads N]");
                    System.exit(2);
            }
        }
        File trace = new File("traceaio.txt");
        System.out.println(trace.isDirectory()
                ? "tracing off: ./traceaio.txt is a directory, so the library cannot open its trace log"
                : "tracing ON: the library appends to " + trace.getAbsolutePath()
                        + " (one file write per trace line; expect far lower numbers)");
        System.out.printf("echo over loopback: %d connections, %d harvester threads, %d-byte messages,"
                + " %d client threads, %.1f s%n", connections, harvesters, size, clientThreads, seconds);

        AsyncLibrary.loadDefault();
        AsyncLibrary.aio_init(0, AsyncException.class);
        LoadClient.Result r;
        try (EchoServer server = new EchoServer(harvesters)) {
            r = new LoadClient(server.address(), connections, clientThreads, size).run(seconds);
        }
        AsyncLibrary.aio_shutdown();

        System.out.printf("messages/s: %,.0f  (%,d messages, %.1f MB/s each way)%n",
                r.messages / r.seconds, r.messages, r.bytes / r.seconds / 1e6);
        System.out.printf("latency: p50 %.1f us  p99 %.1f us  p99.9 %.1f us%n",
                r.percentile(50) / 1e3, r.percentile(99) / 1e3, r.percentile(99.9) / 1e3);
        System.out.println(r.messages > 0 ? "all bytes verified" : "no messages exchanged");
        if (r.messages == 0) System.exit(1);
    }
}
