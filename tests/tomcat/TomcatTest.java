import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.io.InputStream;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import org.apache.catalina.Context;
import org.apache.catalina.connector.Connector;
import org.apache.catalina.startup.Tomcat;

/**
 * Tomcat's NIO.2 connector serving HTTP/1.1 to curl over many keep-alive
 * connections, on whichever asynchronous channel provider the VM was started
 * with. Every connection runs four requests (a GET, a POST echoed back, a
 * chunked POST echoed back, a 1 MiB GET) and every body is checked. With
 * {@code --virtual} Tomcat runs its work on virtual threads
 * ({@code useVirtualThreads}, JDK 21 and later), the executor it gives the
 * connector's channel group.
 */
public final class TomcatTest {
    static final int CONNECTIONS = 1000;
    /**
     * Tomcat's pool sizes, the connections split between them: fewer threads
     * than most machines have processors (a group on the executor must leave
     * Tomcat threads for its own tasks), and Tomcat's default.
     */
    static final int[] POOLS = {4, 200};
    static final int PARALLEL = 8;
    static final int REQUESTS = 4;
    static final int BIG = 1 << 20;
    static final byte[] HELLO = "hello, world\n".getBytes();
    static final long DEADLINE_S = 280;
    static final byte[] BIG_BODY = big();

    /** Tomcat's work on virtual threads: {@code --virtual}. */
    static boolean virtual;

    private TomcatTest() {}

    /** GET /hello: 13 bytes; GET /big: 1 MiB of a known pattern; POST: the body back. */
    static final class EchoServlet extends HttpServlet {
        private static final long serialVersionUID = 1L;
        final AtomicLong requests = new AtomicLong();
        final AtomicLong chunked = new AtomicLong();

        @Override
        protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            requests.incrementAndGet();
            byte[] body = req.getRequestURI().equals("/big") ? BIG_BODY : HELLO;
            resp.setContentType("application/octet-stream");
            resp.setContentLength(body.length);
            resp.getOutputStream().write(body);
        }

        @Override
        protected void doPost(HttpServletRequest req, HttpServletResponse resp) throws IOException {
            requests.incrementAndGet();
            if ("chunked".equalsIgnoreCase(req.getHeader("Transfer-Encoding"))) {
                chunked.incrementAndGet();
            }
            byte[] body = req.getInputStream().readAllBytes();
            resp.setContentType("application/octet-stream");
            resp.setContentLength(body.length);
            resp.getOutputStream().write(body);
        }
    }

    static byte[] big() {
        byte[] b = new byte[BIG];
        for (int i = 0; i < BIG; i++) {
            b[i] = (byte) (i * 31 + (i >>> 11));
        }
        return b;
    }

    public static void main(String[] args) throws Exception {
        virtual = Arrays.asList(args).contains("--virtual");
        checkProvider();
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(TimeUnit.SECONDS.toMillis(DEADLINE_S));
            } catch (InterruptedException e) {
                return;
            }
            System.err.println("FAIL: not done after " + DEADLINE_S + " s");
            Thread.getAllStackTraces().forEach((t, st) -> {
                System.err.println(t);
                for (StackTraceElement e : st) {
                    System.err.println("    at " + e);
                }
            });
            Runtime.getRuntime().halt(1);
        });
        watchdog.setDaemon(true);
        watchdog.start();

        Path base = Files.createTempDirectory("tomcat-test");
        int failures = 0;
        try {
            for (int threads : POOLS) {
                failures += serve(Files.createDirectory(base.resolve("pool" + threads)), threads);
            }
        } finally {
            deleteTree(base);
        }
        if (failures != 0) {
            System.err.println("FAIL: " + failures + " failures");
            System.exit(1);
        }
        System.out.println("ok: " + CONNECTIONS + " connections, " + CONNECTIONS * REQUESTS
                + " requests on " + AsynchronousChannelProvider.provider().getClass().getName());
    }

    /** One Tomcat with a pool of the given size, its share of the connections; the number of failures. */
    static int serve(Path base, int threads) throws Exception {
        int connections = CONNECTIONS / POOLS.length;
        EchoServlet servlet = new EchoServlet();
        Tomcat tomcat = start(base, servlet, threads);
        int failures;
        try {
            failures = drive(base, tomcat.getConnector().getLocalPort(), connections);
            long want = (long) connections * REQUESTS;
            if (servlet.requests.get() != want) {
                System.err.println("FAIL: " + threads + " threads: the servlet saw " + servlet.requests.get()
                        + " requests, not " + want);
                failures++;
            }
            if (servlet.chunked.get() != connections) {
                System.err.println("FAIL: " + threads + " threads: " + servlet.chunked.get()
                        + " chunked request bodies, not " + connections);
                failures++;
            }
        } finally {
            tomcat.stop();
            tomcat.destroy();
        }
        System.out.println(threads + (virtual ? " Tomcat threads (virtual): " : " Tomcat threads: ") + connections + " connections, " + failures + " failures");
        return failures;
    }

    /** The provider in use is the one named on the command line, or the JDK's own. */
    static void checkProvider() {
        String named = System.getProperty("java.nio.channels.spi.AsynchronousChannelProvider");
        String actual = AsynchronousChannelProvider.provider().getClass().getName();
        if (named != null && !named.equals(actual)) {
            throw new AssertionError("provider " + actual + " in use, " + named + " named");
        }
        System.out.println("provider: " + actual);
    }

    static Tomcat start(Path base, EchoServlet servlet, int threads) throws Exception {
        Tomcat tomcat = new Tomcat();
        tomcat.setBaseDir(base.toString());
        Connector connector = new Connector("org.apache.coyote.http11.Http11Nio2Protocol");
        connector.setPort(0);
        connector.setProperty("address", "127.0.0.1");
        connector.setProperty("maxThreads", Integer.toString(threads));
        if (virtual) {
            connector.setProperty("useVirtualThreads", "true");
        }
        // Longer than any pause between one curl's requests, so each connection carries all four.
        connector.setProperty("keepAliveTimeout", "30000");
        tomcat.getService().addConnector(connector);
        tomcat.setConnector(connector);
        Context ctx = tomcat.addContext("", base.toString());
        Tomcat.addServlet(ctx, "echo", servlet);
        ctx.addServletMappingDecoded("/*", "echo");
        tomcat.start();
        return tomcat;
    }

    /** That many curl processes, PARALLEL at a time; the number of failed connections. */
    static int drive(Path base, int port, int connections) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(PARALLEL);
        AtomicInteger next = new AtomicInteger();
        List<Future<Integer>> workers = new ArrayList<>();
        for (int w = 0; w < PARALLEL; w++) {
            Path dir = Files.createDirectory(base.resolve("client" + w));
            workers.add(pool.submit(() -> {
                int failed = 0;
                for (int i; (i = next.getAndIncrement()) < connections; ) {
                    String why = connection(dir, port, i);
                    if (why != null) {
                        System.err.println("FAIL: connection " + i + ": " + why);
                        failed++;
                    }
                }
                return failed;
            }));
        }
        int failed = 0;
        for (Future<Integer> w : workers) {
            failed += w.get();
        }
        pool.shutdown();
        return failed;
    }

    /** One curl, one connection, four requests; null when every body was right. */
    static String connection(Path dir, int port, int i) throws Exception {
        SplittableRandom random = new SplittableRandom(i);
        byte[] post = new byte[1 + random.nextInt(64 << 10)];
        random.nextBytes(post);
        byte[] chunks = new byte[1 + random.nextInt(256 << 10)];
        random.nextBytes(chunks);
        Path postFile = dir.resolve("post");
        Path chunkFile = dir.resolve("chunks");
        Files.write(postFile, post);
        Files.write(chunkFile, chunks);
        String url = "http://127.0.0.1:" + port;
        Path[] out = new Path[REQUESTS];
        for (int r = 0; r < REQUESTS; r++) {
            out[r] = dir.resolve("out" + r);
            Files.deleteIfExists(out[r]);
        }
        List<String> cmd = new ArrayList<>(List.of("curl", "--silent", "--show-error", "--http1.1",
                "--max-time", "60", "--fail", "--write-out", "%{num_connects} %{http_code}\\n"));
        cmd.addAll(List.of("-o", out[0].toString(), url + "/hello", "--next"));
        cmd.addAll(List.of("--fail", "--write-out", "%{num_connects} %{http_code}\\n", "-o", out[1].toString(),
                "--data-binary", "@" + postFile, "-H", "Content-Type: application/octet-stream",
                url + "/echo", "--next"));
        cmd.addAll(List.of("--fail", "--write-out", "%{num_connects} %{http_code}\\n", "-o", out[2].toString(),
                "--data-binary", "@" + chunkFile, "-H", "Content-Type: application/octet-stream",
                "-H", "Transfer-Encoding: chunked", url + "/echo", "--next"));
        cmd.addAll(List.of("--fail", "--write-out", "%{num_connects} %{http_code}\\n", "-o", out[3].toString(),
                url + "/big"));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        // A sanitizer runtime preloaded into this VM must not reach curl: an
        // uninstrumented program under it hangs.
        pb.environment().remove("LD_PRELOAD");
        Process p = pb.start();
        String report;
        try (InputStream in = p.getInputStream()) {
            report = new String(in.readAllBytes());
        }
        if (!p.waitFor(90, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            return "curl did not finish";
        }
        if (p.exitValue() != 0) {
            return "curl exited " + p.exitValue() + ": " + report.strip();
        }
        // One connection made by the first request, reused by the other three.
        String want = "1 200\n0 200\n0 200\n0 200\n";
        if (!report.equals(want)) {
            return "curl reported connections and statuses " + report.strip().replace('\n', ',');
        }
        byte[][] expected = {HELLO, post, chunks, BIG_BODY};
        for (int r = 0; r < REQUESTS; r++) {
            if (!Arrays.equals(Files.readAllBytes(out[r]), expected[r])) {
                return "body " + r + " differs (" + Files.size(out[r]) + " bytes, " + expected[r].length + " sent)";
            }
        }
        return null;
    }

    static void deleteTree(Path dir) throws IOException {
        try (Stream<Path> s = Files.walk(dir)) {
            for (Path p : s.sorted(Comparator.reverseOrder()).toList()) {
                Files.delete(p);
            }
        }
    }
}
