// EchoDemo.java: runs the echo server and the load client in one process for
// a few seconds of loopback traffic and prints what they measured.
package demo.raw;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;
import java.io.File;

public final class EchoDemo {
    public static void main(String[] args) throws Exception {
        LoadClient.Options o = LoadClient.Options.parse(args);
        File trace = new File("traceaio.txt");
        System.out.println(trace.isDirectory()
                ? "tracing off: ./traceaio.txt is a directory, so the library cannot open its trace log"
                : "tracing ON: the library appends to " + trace.getAbsolutePath()
                        + " (one file write per trace line; expect far lower numbers)");
        System.out.printf("echo over loopback: %d connections, %d harvester threads, %d-byte messages,"
                + " %d client threads, %.1f s%n", o.connections, o.harvesters, o.size, o.clientThreads,
                o.seconds);

        AsyncLibrary.loadDefault();
        AsyncLibrary.aio_init(0, AsyncException.class);
        LoadClient.Result r;
        try (EchoServer server = new EchoServer(o.harvesters)) {
            r = new LoadClient(server.address(), o.connections, o.clientThreads, o.size).run(o.seconds);
        }
        AsyncLibrary.aio_shutdown();
        r.print();
    }
}
