import java.net.SocketException;
import java.net.SocketOption;
import java.net.StandardSocketOptions;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.NetworkChannel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import jdk.net.ExtendedSocketOptions;

/**
 * The socket options of both kinds of channel, the standard ones and Linux's
 * extended TCP ones: the supported set, and for every option its default and
 * the value read back after each set, the same as on a channel of the JDK's
 * own of the same kind (a socket or a server socket channel, which share the
 * JDK's option code with its asynchronous ones); then the values the JDK
 * refuses, refused the same way.
 */
public final class OptionsTest {
    /** An option and the values set on it in turn. */
    record Row(SocketOption<?> option, List<Object> values) {}

    /** A value that is refused, and how. */
    record Bad(SocketOption<?> option, Object value, Class<? extends Throwable> expected) {}

    private static final List<Row> BOTH = List.of(
            new Row(StandardSocketOptions.SO_RCVBUF, List.of(4096, 65536)),
            new Row(StandardSocketOptions.SO_REUSEADDR, List.of(true, false)),
            new Row(StandardSocketOptions.SO_REUSEPORT, List.of(true, false)),
            new Row(ExtendedSocketOptions.TCP_KEEPIDLE, List.of(1, 1973)),
            new Row(ExtendedSocketOptions.TCP_KEEPINTERVAL, List.of(1, 53)),
            new Row(ExtendedSocketOptions.TCP_KEEPCOUNT, List.of(1, 7)),
            new Row(ExtendedSocketOptions.TCP_QUICKACK, List.of(true, false)));

    private static final List<Row> STREAM = concat(BOTH, List.of(
            new Row(StandardSocketOptions.SO_SNDBUF, List.of(4096, 65536)),
            new Row(StandardSocketOptions.SO_KEEPALIVE, List.of(true, false)),
            new Row(StandardSocketOptions.TCP_NODELAY, List.of(true, false))));

    private static final List<Bad> BOTH_BAD = List.of(
            new Bad(StandardSocketOptions.SO_RCVBUF, -1, IllegalArgumentException.class),
            new Bad(StandardSocketOptions.SO_REUSEADDR, null, IllegalArgumentException.class),
            // The kernel's EINVAL, as the JDK's channels report it.
            new Bad(ExtendedSocketOptions.TCP_KEEPIDLE, -1, SocketException.class),
            new Bad(ExtendedSocketOptions.TCP_KEEPIDLE, 0, SocketException.class),
            new Bad(ExtendedSocketOptions.TCP_KEEPINTERVAL, -5, SocketException.class),
            new Bad(ExtendedSocketOptions.TCP_KEEPCOUNT, 1000, SocketException.class),
            new Bad(StandardSocketOptions.SO_LINGER, 1, UnsupportedOperationException.class),
            new Bad(StandardSocketOptions.IP_TOS, 0, UnsupportedOperationException.class));

    private static final List<Bad> STREAM_BAD = concat(BOTH_BAD, List.of(
            new Bad(StandardSocketOptions.SO_SNDBUF, -1, IllegalArgumentException.class),
            new Bad(StandardSocketOptions.TCP_NODELAY, null, IllegalArgumentException.class)));

    private static final List<Bad> LISTENER_BAD = concat(BOTH_BAD, List.of(
            new Bad(StandardSocketOptions.SO_SNDBUF, 65536, UnsupportedOperationException.class),
            new Bad(StandardSocketOptions.TCP_NODELAY, true, UnsupportedOperationException.class)));

    private static final List<Harness.Case> CASES = List.of(
            new Harness.Case("socket channel: supported, defaults and read-back as on the JDK's", env -> {
                AsynchronousSocketChannel a = env.socket();
                try (SocketChannel jdk = SocketChannel.open()) {
                    compare(a, jdk, STREAM);
                }
            }),
            new Harness.Case("socket channel: connected, read-back as on the JDK's", env -> {
                Harness.Pair p = env.pair();
                // The accepted end is the JDK's own connected socket; quick ACKs change by themselves once data flows.
                compare(p.ch(), p.peer(), STREAM.stream()
                        .filter(r -> r.option() != ExtendedSocketOptions.TCP_QUICKACK).toList(), false);
            }),
            new Harness.Case("socket channel: refused values", env -> {
                refuse(env.socket(), STREAM_BAD);
            }),
            new Harness.Case("server channel: supported, defaults and read-back as on the JDK's", env -> {
                AsynchronousServerSocketChannel l = env.keep(AsynchronousServerSocketChannel.open(env.group));
                try (ServerSocketChannel jdk = ServerSocketChannel.open()) {
                    compare(l, jdk, BOTH);
                }
            }),
            new Harness.Case("server channel: bound, read-back as on the JDK's", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                try (ServerSocketChannel jdk = ServerSocketChannel.open().bind(env.any())) {
                    compare(l, jdk, BOTH, false);
                }
            }),
            new Harness.Case("server channel: refused values", env -> {
                refuse(env.keep(AsynchronousServerSocketChannel.open(env.group)), LISTENER_BAD);
            }),
            new Harness.Case("closed channels refuse options", env -> {
                AsynchronousSocketChannel a = env.socket();
                AsynchronousServerSocketChannel l = env.listener();
                a.close();
                l.close();
                for (NetworkChannel ch : List.of(a, l)) {
                    Harness.throwsOf(ClosedChannelException.class,
                            () -> ch.getOption(StandardSocketOptions.SO_RCVBUF));
                    Harness.throwsOf(ClosedChannelException.class,
                            () -> ch.setOption(ExtendedSocketOptions.TCP_KEEPIDLE, 30));
                }
            }));

    public static void main(String[] args) throws Exception {
        Harness.main("options", CASES);
    }

    private static void compare(NetworkChannel ours, NetworkChannel jdk, List<Row> rows) throws Exception {
        Set<SocketOption<?>> expected = new HashSet<>();
        for (Row r : rows) {
            expected.add(r.option());
        }
        Harness.check(ours.supportedOptions().equals(expected), "supported " + ours.supportedOptions());
        Harness.check(jdk.supportedOptions().containsAll(expected), "the JDK's channel lacks some of " + expected);
        compare(ours, jdk, rows, true);
    }

    /** Each option's value on both channels: at first (when {@code defaults}), then after each set. */
    @SuppressWarnings({"unchecked", "rawtypes"})
    private static void compare(NetworkChannel ours, NetworkChannel jdk, List<Row> rows, boolean defaults)
            throws Exception {
        for (Row r : rows) {
            SocketOption o = r.option();
            if (defaults) {
                Harness.check(ours.getOption(o).equals(jdk.getOption(o)),
                        o + " is " + ours.getOption(o) + " at first, on the JDK's " + jdk.getOption(o));
            }
            for (Object v : r.values()) {
                ours.setOption(o, v);
                jdk.setOption(o, v);
                Harness.check(ours.getOption(o).equals(jdk.getOption(o)),
                        o + " reads " + ours.getOption(o) + " after " + v + ", on the JDK's " + jdk.getOption(o));
            }
        }
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    private static void refuse(NetworkChannel ch, List<Bad> cases) throws Exception {
        for (Bad b : cases) {
            SocketOption o = b.option();
            try {
                ch.setOption(o, b.value());
                throw new AssertionError(o + " = " + b.value() + " was accepted");
            } catch (Exception e) {
                Harness.check(b.expected().isInstance(e), o + " = " + b.value() + " threw " + e + ", not "
                        + b.expected().getSimpleName());
            }
            if (b.expected() == UnsupportedOperationException.class) {
                Harness.throwsOf(UnsupportedOperationException.class, () -> ch.getOption(o));
            }
        }
        Harness.throwsOf(NullPointerException.class, () -> ch.getOption(null));
    }

    private static <T> List<T> concat(List<T> a, List<T> b) {
        List<T> all = new ArrayList<>(a);
        all.addAll(b);
        return List.copyOf(all);
    }
}
