// EchoDemo.java: runs the layer's echo server and the load client of the raw
// demo in one process for a few seconds of loopback traffic.
package demo.layer;

import demo.raw.LoadClient;
import java.io.File;

public final class EchoDemo {
    public static void main(String[] args) throws Exception {
        LoadClient.Options o = LoadClient.Options.parse(args);
        System.out.printf("layer echo over loopback: %d connections, %d harvesters (one port each),"
                + " %d-byte messages, %d client threads, %.1f s%n",
                o.connections, o.harvesters, o.size, o.clientThreads, o.seconds);
        LoadClient.Result r;
        try (EchoServer server = new EchoServer(o.harvesters, 0)) {
            r = new LoadClient(server.address(), o.connections, o.clientThreads, o.size).run(o.seconds);
        }
        // The jar loads its build without tracing unless -Dqorasync.trace=true asks for the traced one.
        System.out.println(new File("traceaio.txt").isFile()
                ? "tracing ON: the library appended to ./traceaio.txt (expect far lower numbers)"
                : "tracing off: no ./traceaio.txt was written");
        r.print();
    }
}
