import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;

/**
 * A started completion port, a loopback listener and helpers for the layer's
 * tests. Closing it shuts the port down and checks that no socket, no pipe,
 * no eventfd and no epoll instance made since the fixture opened is left.
 * The channels of {@link #pair} are sockets the layer owns, so the tests on
 * them need no JVM option but native access on any JDK.
 */
final class Fixture implements AutoCloseable {
    /** The port configurations every behaviour runs over. */
    static final List<Config> CONFIGS = List.of(
            new Config("port per harvester", () -> CompletionPort.builder().harvesters(2)),
            new Config("shared port", () -> CompletionPort.builder().harvesters(2).sharedPort(true)));

    record Config(String name, Supplier<CompletionPort.Builder> builder) {}

    /** A channel of the layer's own socket and the blocking peer at the other end. */
    record Pair(AsyncChannel ch, SocketChannel peer) {}

    final CompletionPort port;
    private final ServerSocketChannel server;
    private final int sockets;
    private final int epolls;
    private final int pipes;
    private final int eventFds;
    private final List<SocketChannel> peers = new ArrayList<>();

    Fixture(CompletionPort.Builder builder) throws Exception {
        warmUp();
        sockets = count("socket:");
        epolls = count("anon_inode:[eventpoll]");
        pipes = count("pipe:");
        eventFds = count("anon_inode:[eventfd]");
        port = builder.build().start();
        server = ServerSocketChannel.open().bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
    }

    Pair pair() throws Exception {
        return pair(0);
    }

    /**
     * A pair whose socket buffers are about {@code bufferBytes} (0: the
     * system's own): the layer connects a socket of its own to the listener,
     * and the accepted end is the peer.
     */
    Pair pair(int bufferBytes) throws Exception {
        AsyncChannel ch = port.connect(server.getLocalAddress());
        SocketChannel peer = server.accept();
        peers.add(peer);
        if (bufferBytes > 0) {
            peer.setOption(StandardSocketOptions.SO_RCVBUF, bufferBytes);
            ch.setOption(StandardSocketOptions.SO_SNDBUF, bufferBytes);
        }
        return new Pair(ch, peer);
    }

    /** A connected {accepted, peer}; the fixture closes the peer, the caller the accepted one. */
    SocketChannel[] connect(int bufferBytes) throws Exception {
        SocketChannel peer = SocketChannel.open();
        peers.add(peer);
        if (bufferBytes > 0) {
            peer.setOption(StandardSocketOptions.SO_RCVBUF, bufferBytes);
        }
        peer.connect(server.getLocalAddress());
        SocketChannel accepted = server.accept();
        if (bufferBytes > 0) {
            accepted.setOption(StandardSocketOptions.SO_SNDBUF, bufferBytes);
        }
        return new SocketChannel[] {accepted, peer};
    }

    java.net.SocketAddress listenerAddress() throws IOException {
        return server.getLocalAddress();
    }

    /** The next connection to the listener; the caller closes it. */
    SocketChannel accept() throws IOException {
        return server.accept();
    }

    @Override
    public void close() throws Exception {
        port.shutdown();
        for (SocketChannel p : peers) {
            p.close();
        }
        server.close();
        check(count("socket:") == sockets, "sockets left behind: " + count("socket:") + " for " + sockets);
        check(count("anon_inode:[eventpoll]") == epolls, "epoll instances left behind");
        check(count("pipe:") == pipes, "pipes left behind: " + count("pipe:") + " for " + pipes);
        check(count("anon_inode:[eventfd]") == eventFds, "eventfds left behind");
        check(port.pool().inUse() == 0, "pool buffers still in use: " + port.pool().inUse());
    }

    // ---- helpers ----

    /** Pool buffers the running harvesters hold, one per completion block. */
    int landing() {
        return port.harvesterCount() * 32;
    }

    /**
     * Waits until the pool has exactly {@code expected} buffers out; a harvester
     * replaces a landing buffer it handed on just before its next wait.
     */
    void awaitInUse(int expected, String what) throws InterruptedException {
        for (int i = 0; i < 500 && port.pool().inUse() != expected; i++) {
            Thread.sleep(10);
        }
        check(port.pool().inUse() == expected, what + ": " + port.pool().inUse() + " buffers out, not " + expected);
    }

    /**
     * Waits until the kernel holds at least {@code bytes} received on the
     * pair's registered end (its receive queue in /proc/net/tcp), so a request
     * made next finds them at once even when loopback delivery lags under load.
     */
    static void awaitReceived(Pair p, long bytes) throws Exception {
        int local = ((InetSocketAddress) p.peer().getRemoteAddress()).getPort();
        int remote = ((InetSocketAddress) p.peer().getLocalAddress()).getPort();
        long queued = 0;
        for (int i = 0; i < 2000 && (queued = receiveQueue(local, remote)) < bytes; i++) {
            Thread.sleep(10);
        }
        check(queued >= bytes, queued + " bytes received, not " + bytes);
    }

    /**
     * {@link #awaitReceived(Pair, long)} for many pairs at once, {@code bytes[i]}
     * for {@code pairs.get(i)}: one look at the kernel's tables a try, which
     * are slow to read on a machine with many sockets.
     */
    static void awaitReceived(List<Pair> pairs, long[] bytes) throws Exception {
        int missing = pairs.size();
        for (int i = 0; i < 2000 && missing > 0; i++) {
            if (i > 0) {
                Thread.sleep(10);
            }
            java.util.Map<String, Long> queues = receiveQueues();
            missing = 0;
            for (int k = 0; k < pairs.size(); k++) {
                SocketChannel peer = pairs.get(k).peer();
                int local = ((InetSocketAddress) peer.getRemoteAddress()).getPort();
                int remote = ((InetSocketAddress) peer.getLocalAddress()).getPort();
                if (queues.getOrDefault(String.format("%04X:%04X", local, remote), 0L) < bytes[k]) {
                    missing++;
                }
            }
        }
        check(missing == 0, missing + " of " + pairs.size() + " pairs have not received all their bytes");
    }

    /** The receive queue of every connected socket, by "local port:remote port" in hex. */
    static java.util.Map<String, Long> receiveQueues() throws IOException {
        java.util.Map<String, Long> queues = new java.util.HashMap<>();
        for (String table : new String[] {"/proc/net/tcp", "/proc/net/tcp6"}) {
            for (String line : Files.readAllLines(Path.of(table))) {
                String[] f = line.trim().split("\\s+");
                if (f.length > 4 && f[3].equals("01")) {
                    String key = f[1].substring(f[1].lastIndexOf(':') + 1) + ":" + f[2].substring(f[2].lastIndexOf(':') + 1);
                    queues.put(key, Long.parseLong(f[4].substring(f[4].indexOf(':') + 1), 16));
                }
            }
        }
        return queues;
    }

    /** The receive queue of the connected socket with these ports. */
    static long receiveQueue(int localPort, int remotePort) throws IOException {
        for (String table : new String[] {"/proc/net/tcp", "/proc/net/tcp6"}) {
            for (String line : Files.readAllLines(Path.of(table))) {
                String[] f = line.trim().split("\\s+");
                // sl local_address rem_address st tx_queue:rx_queue ...; 01 is ESTABLISHED
                if (f.length > 4 && f[1].endsWith(String.format(":%04X", localPort))
                        && f[2].endsWith(String.format(":%04X", remotePort)) && f[3].equals("01")) {
                    return Long.parseLong(f[4].substring(f[4].indexOf(':') + 1), 16);
                }
            }
        }
        return 0;
    }

    /**
     * The library's own epoll instance, and the JDK's descriptor for closing
     * sockets, are made once per process and kept: make them before counting.
     */
    static void warmUp() throws Exception {
        CompletionPort.builder().harvesters(1).build().shutdown();
        try (ServerSocketChannel s = ServerSocketChannel.open().bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                SocketChannel c = SocketChannel.open(s.getLocalAddress());
                SocketChannel a = s.accept()) {
            c.write(ByteBuffer.allocate(1));
            a.read(ByteBuffer.allocate(1));
        }
    }

    /** Descriptors of this process whose link starts with {@code prefix}. */
    static int count(String prefix) throws IOException {
        int n = 0;
        try (var s = Files.list(Path.of("/proc/self/fd"))) {
            for (Path p : (Iterable<Path>) s::iterator) {
                try {
                    if (Files.readSymbolicLink(p).toString().startsWith(prefix)) {
                        n++;
                    }
                } catch (IOException gone) {
                    // the listing's own descriptor
                }
            }
        }
        return n;
    }

    /** Descriptors registered with each epoll instance of this process (from /proc/self/fdinfo). */
    static List<Integer> epollRegistrations() throws IOException {
        List<Integer> counts = new ArrayList<>();
        try (var s = Files.list(Path.of("/proc/self/fd"))) {
            for (Path p : (Iterable<Path>) s::iterator) {
                try {
                    if (Files.readSymbolicLink(p).toString().equals("anon_inode:[eventpoll]")) {
                        String info = Files.readString(Path.of("/proc/self/fdinfo", p.getFileName().toString()));
                        counts.add((int) info.lines().filter(l -> l.startsWith("tfd:")).count());
                    }
                } catch (IOException gone) {
                    // closed meanwhile
                }
            }
        }
        return counts;
    }

    /** The descriptor behind a JDK socket, datagram or pipe channel (sun.nio.ch is opened to the tests). */
    static int descriptor(java.nio.channels.Channel ch) throws Exception {
        var m = Class.forName("sun.nio.ch.SelChImpl").getMethod("getFDVal");
        return (int) m.invoke(ch);
    }

    static <T> T get(CompletableFuture<T> f) throws Exception {
        return f.get(20, TimeUnit.SECONDS);
    }

    /** The cause a future failed with; fails the test when it completed normally. */
    static Throwable failure(CompletableFuture<?> f) throws Exception {
        try {
            Object v = f.get(20, TimeUnit.SECONDS);
            throw new AssertionError("completed with " + v + " instead of failing");
        } catch (ExecutionException e) {
            return e.getCause();
        } catch (java.util.concurrent.CancellationException e) {
            return e;
        }
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    static void expect(Class<? extends Throwable> type, Throwable t) {
        if (!type.isInstance(t)) {
            throw new AssertionError("expected " + type.getSimpleName() + ", got " + t, t);
        }
    }

    static byte[] pattern(int n, int seed) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) {
            b[i] = (byte) (i * 31 + seed);
        }
        return b;
    }

    static void writeFully(SocketChannel peer, byte[] data) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(data);
        while (b.hasRemaining()) {
            peer.write(b);
        }
    }

    static byte[] readFully(SocketChannel peer, int n) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(n);
        while (b.hasRemaining()) {
            check(peer.read(b) >= 0, "peer saw end of stream after " + b.position() + " of " + n);
        }
        return b.array();
    }

    /** Everything the peer reads up to end of stream. */
    static byte[] readAll(SocketChannel peer) throws IOException {
        var out = new java.io.ByteArrayOutputStream();
        ByteBuffer b = ByteBuffer.allocate(1 << 16);
        while (peer.read(b.clear()) >= 0) {
            out.write(b.array(), 0, b.position());
        }
        return out.toByteArray();
    }

    /** Bytes between position 0 and the position of {@code b}. */
    static byte[] consumed(ByteBuffer b) {
        byte[] out = new byte[b.position()];
        b.duplicate().flip().get(out);
        return out;
    }

    /** Runs named cases, printing each; the first failure ends the program with status 1. */
    interface Case {
        void run() throws Exception;
    }

    static void run(String name, Case c) {
        try {
            c.run();
            System.out.println("ok   " + name);
        } catch (Throwable t) {
            System.out.println("FAIL " + name);
            t.printStackTrace(System.out);
            System.exit(1);
        }
    }
}
