package com.qor.bench.tomcat;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.file.Files;
import java.util.List;
import org.apache.catalina.Context;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.startup.Tomcat;

/**
 * Tomcat 10 embedded answering every GET with 13 bytes, for wrk.
 * Usage: TomcatHello --port P --threads T|default --protocol nio2|nio [--virtual-threads]
 * {@code --threads default} leaves Tomcat's own pool sizes (200 at most);
 * {@code --virtual-threads} runs the request work on virtual threads
 * (Tomcat's {@code useVirtualThreads}, JDK 21 and later), which the NIO.2
 * connector then also gives its channel group.
 */
public final class TomcatHello {
    static final byte[] BODY = "hello, world\n".getBytes();

    private TomcatHello() {}

    static final class Hello extends HttpServlet {
        private static final long serialVersionUID = 1L;

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            resp.setContentType("text/plain");
            resp.setContentLength(BODY.length);
            resp.getOutputStream().write(BODY);
        }
    }

    public static void main(String[] args) throws Exception {
        int port = Integer.parseInt(arg(args, "--port", "8080"));
        String threads = arg(args, "--threads", "4");
        String protocol = arg(args, "--protocol", "nio2").equals("nio")
                ? "org.apache.coyote.http11.Http11NioProtocol"
                : "org.apache.coyote.http11.Http11Nio2Protocol";
        String base = Files.createTempDirectory("tomcat-hello").toString();
        Tomcat tomcat = new Tomcat();
        tomcat.setBaseDir(base);
        Connector connector = new Connector(protocol);
        connector.setPort(port);
        connector.setProperty("address", "127.0.0.1");
        if (!threads.equals("default")) {
            connector.setProperty("maxThreads", threads);
            connector.setProperty("minSpareThreads", threads);
        }
        if (List.of(args).contains("--virtual-threads")) {
            connector.setProperty("useVirtualThreads", "true");
        }
        connector.setProperty("maxConnections", "20000");
        connector.setProperty("acceptCount", "4096");
        connector.setProperty("maxKeepAliveRequests", "-1");
        tomcat.getService().addConnector(connector);
        tomcat.setConnector(connector);
        Context ctx = tomcat.addContext("", base);
        Tomcat.addServlet(ctx, "hello", new Hello());
        ctx.addServletMappingDecoded("/*", "hello");
        tomcat.start();
        System.out.println("listening " + connector.getLocalPort() + " " + protocol + " on "
                + AsynchronousChannelProvider.provider().getClass().getName() + ", executor "
                + connector.getProtocolHandler().getExecutor().getClass().getName());
        tomcat.getServer().await();
    }

    static String arg(String[] args, String name, String otherwise) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(name)) {
                return args[i + 1];
            }
        }
        return otherwise;
    }
}
