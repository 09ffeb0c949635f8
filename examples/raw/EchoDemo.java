// EchoDemo.java: runs the echo server and the load client in one process for
// a few seconds of loopback traffic and prints what they measured.
package demo.raw;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;
import java.io.File;

public final class EchoDemo {
    public static void main(String[] args) throws Exception {
        LoadClient.Options o = LoadClient.Options.parse(args);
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
        // The jar loads its build without tracing unless -Dqorasync.trace=true asks for the traced one.
        File trace = new File("traceaio.txt");
        System.out.println(trace.isFile()
                ? "tracing ON: the library appended to " + trace.getAbsolutePath()
                        + " (one file write per trace line; expect far lower numbers)"
                : "tracing off: no ./traceaio.txt was written");
        r.print();
    }
}
