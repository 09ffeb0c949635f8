import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AcceptPendingException;
import java.nio.channels.AlreadyBoundException;
import java.nio.channels.AlreadyConnectedException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.ConnectionPendingException;
import java.nio.channels.NotYetBoundException;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.channels.UnresolvedAddressException;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CancellationException;
import java.util.concurrent.Future;

/** Accepting and connecting (the options are OptionsTest's). */
public final class AcceptConnectTest {
    private static final List<Harness.Case> CASES = List.of(
            new Harness.Case("accept a connection queued before the accept", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                SocketChannel client = env.keep(SocketChannel.open(l.getLocalAddress()));
                AsynchronousSocketChannel a = env.keep(Harness.get(l.accept()));
                Harness.check(a.getRemoteAddress().equals(client.getLocalAddress()), "remote " + a.getRemoteAddress());
                expectByte(client, a, 7);
            }),
            new Harness.Case("accept parked before the connection arrives, with a handler", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Harness.Result<AsynchronousSocketChannel> r = new Harness.Result<>();
                l.accept("att", r);
                Thread.sleep(50);
                Harness.check(!r.isDone(), "accept completed without a connection");
                SocketChannel client = env.keep(SocketChannel.open(l.getLocalAddress()));
                expectByte(client, env.keep(r.value()), 9);
            }),
            new Harness.Case("connections one at a time, each to a parked accept", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                for (int i = 0; i < 20; i++) {
                    Future<AsynchronousSocketChannel> f = l.accept();
                    SocketChannel client = env.keep(SocketChannel.open(l.getLocalAddress()));
                    expectByte(client, env.keep(Harness.get(f)), i);
                }
            }),
            new Harness.Case("a queued backlog drained by handlers that accept again", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                List<SocketChannel> clients = new ArrayList<>();
                for (int i = 0; i < 30; i++) {
                    clients.add(env.keep(SocketChannel.open(l.getLocalAddress())));
                }
                List<Harness.Result<AsynchronousSocketChannel>> results = new ArrayList<>();
                for (int i = 0; i < clients.size(); i++) {
                    Harness.Result<AsynchronousSocketChannel> r = new Harness.Result<>();
                    results.add(r);
                    l.accept("att", r);
                    env.keep(r.value());
                }
                Set<Object> remotes = new HashSet<>();
                for (Harness.Result<AsynchronousSocketChannel> r : results) {
                    remotes.add(r.value().getRemoteAddress());
                }
                Harness.check(remotes.size() == clients.size(), "distinct connections " + remotes.size());
            }),
            new Harness.Case("a second accept while one is pending: AcceptPendingException", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Future<AsynchronousSocketChannel> first = l.accept();
                Harness.throwsOf(AcceptPendingException.class, l::accept);
                env.keep(SocketChannel.open(l.getLocalAddress()));
                env.keep(Harness.get(first));
            }),
            new Harness.Case("accept before bind: NotYetBoundException; bind twice: AlreadyBoundException", env -> {
                AsynchronousServerSocketChannel l = env.keep(AsynchronousServerSocketChannel.open(env.group));
                Harness.throwsOf(NotYetBoundException.class, l::accept);
                l.bind(env.any(), 5);
                InetSocketAddress local = (InetSocketAddress) l.getLocalAddress();
                Harness.check(local.getPort() != 0 && local.getAddress().equals(env.loopback), "bound to " + local);
                Harness.throwsOf(AlreadyBoundException.class, () -> l.bind(env.any()));
            }),
            new Harness.Case("addresses as the JDK's channels show them; a taken or unresolved one refused", env -> {
                AsynchronousSocketChannel a = env.socket();
                Harness.check(a.getLocalAddress() == null && a.getRemoteAddress() == null,
                        "an unbound socket has an address: " + a.getLocalAddress());
                AsynchronousServerSocketChannel wildcard = env.keep(AsynchronousServerSocketChannel.open(env.group))
                        .bind(null);
                try (ServerSocketChannel jdk = ServerSocketChannel.open().bind(null)) {
                    InetAddress ours = ((InetSocketAddress) wildcard.getLocalAddress()).getAddress();
                    InetAddress theirs = ((InetSocketAddress) jdk.getLocalAddress()).getAddress();
                    Harness.check(ours.equals(theirs), "the wildcard shows as " + ours + ", on the JDK's " + theirs);
                }
                AsynchronousServerSocketChannel l = env.listener();
                AsynchronousServerSocketChannel other = env.keep(AsynchronousServerSocketChannel.open(env.group));
                Harness.throwsOf(java.net.BindException.class, () -> other.bind(l.getLocalAddress()));
                Harness.throwsOf(UnresolvedAddressException.class,
                        () -> other.bind(InetSocketAddress.createUnresolved("example.invalid", 80)));
            }),
            new Harness.Case("close fails a pending accept; later accepts see a closed channel", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Future<AsynchronousSocketChannel> f = l.accept();
                l.close();
                Harness.failure(f, AsynchronousCloseException.class);
                Harness.failure(l.accept(), ClosedChannelException.class);
                Harness.Result<AsynchronousSocketChannel> r = new Harness.Result<>();
                l.accept("att", r);
                r.failure(ClosedChannelException.class);
                Harness.check(!l.isOpen(), "still open");
            }),
            new Harness.Case("a cancelled accept leaves the connection to the next accept", env -> {
                AsynchronousServerSocketChannel l = env.listener();
                Future<AsynchronousSocketChannel> f = l.accept();
                Harness.check(f.cancel(false), "cancel refused");
                Harness.throwsOf(CancellationException.class, () -> f.get());
                SocketChannel client = env.keep(SocketChannel.open(l.getLocalAddress()));
                expectByte(client, env.keep(Harness.get(l.accept())), 3);
            }),
            new Harness.Case("connect with a future and a handler", env -> {
                ServerSocketChannel server = env.plainListener(8);
                AsynchronousSocketChannel a = env.socket();
                Harness.check(Harness.get(a.connect(server.getLocalAddress())) == null, "connect result");
                Harness.check(a.getRemoteAddress().equals(server.getLocalAddress()), "remote " + a.getRemoteAddress());
                expectByte(env.keep(server.accept()), a, 1);
                AsynchronousSocketChannel b = env.socket();
                Harness.Result<Void> r = new Harness.Result<>();
                b.connect(server.getLocalAddress(), "att", r);
                r.value();
                expectByte(env.keep(server.accept()), b, 2);
            }),
            new Harness.Case("connect from an address bound first", env -> {
                ServerSocketChannel server = env.plainListener(8);
                AsynchronousSocketChannel a = env.socket().bind(env.any());
                InetSocketAddress local = (InetSocketAddress) a.getLocalAddress();
                Harness.get(a.connect(server.getLocalAddress()));
                SocketChannel peer = env.keep(server.accept());
                Harness.check(peer.getRemoteAddress().equals(local), "peer sees " + peer.getRemoteAddress());
                Harness.throwsOf(AlreadyBoundException.class, () -> a.bind(env.any()));
            }),
            new Harness.Case("a refused connect fails with ConnectException and closes the channel", env -> {
                InetSocketAddress refused = closedPort(env);
                AsynchronousSocketChannel a = env.socket();
                Harness.failure(a.connect(refused), java.net.ConnectException.class);
                Harness.check(!a.isOpen(), "channel open after a failed connect");
                AsynchronousSocketChannel b = env.socket();
                Harness.Result<Void> r = new Harness.Result<>();
                b.connect(refused, "att", r);
                r.failure(java.net.ConnectException.class);
                Harness.check(!b.isOpen(), "channel open after a failed connect");
            }),
            new Harness.Case("connect while connecting, and once connected", env -> {
                InetSocketAddress stalled = stalled(env);
                AsynchronousSocketChannel a = env.socket();
                Future<Void> f = a.connect(stalled);
                Harness.throwsOf(ConnectionPendingException.class, () -> a.connect(stalled));
                Harness.throwsOf(ConnectionPendingException.class, () -> a.bind(env.any()));
                a.close();
                Harness.failure(f, AsynchronousCloseException.class);
                Harness.Pair p = env.pair();
                Harness.throwsOf(AlreadyConnectedException.class, () -> p.ch().connect(p.peer().getLocalAddress()));
            }),
            new Harness.Case("close while connecting fails the connect at once", env -> {
                InetSocketAddress stalled = stalled(env);
                AsynchronousSocketChannel a = env.socket();
                Harness.Result<Void> r = new Harness.Result<>();
                a.connect(stalled, "att", r);
                Thread.sleep(20);
                Harness.check(!r.isDone(), "connect to a full backlog completed");
                a.close();
                r.failure(AsynchronousCloseException.class);
                Harness.failure(a.connect(stalled), ClosedChannelException.class);
            }),
            new Harness.Case("a cancelled connect closes the channel", env -> {
                AsynchronousSocketChannel a = env.socket();
                Future<Void> f = a.connect(stalled(env));
                Harness.check(f.cancel(true), "cancel refused");
                Harness.throwsOf(CancellationException.class, () -> f.get());
                Harness.check(!a.isOpen(), "open after a cancelled connect");
            }),
            new Harness.Case("an unresolved address: UnresolvedAddressException", env -> {
                AsynchronousSocketChannel a = env.socket();
                Harness.throwsOf(UnresolvedAddressException.class,
                        () -> a.connect(InetSocketAddress.createUnresolved("example.invalid", 80)));
                Harness.check(a.isOpen(), "closed by a connect that never started");
            }));

    public static void main(String[] args) throws Exception {
        Harness.main("accept and connect", CASES);
    }

    /** The client writes one byte, the accepted (or connected) channel reads it. */
    private static void expectByte(SocketChannel sender, AsynchronousSocketChannel receiver, int value) throws Exception {
        sender.write(ByteBuffer.wrap(new byte[] {(byte) value}));
        ByteBuffer b = ByteBuffer.allocate(4);
        Harness.check(Harness.get(receiver.read(b)) == 1 && b.get(0) == (byte) value, "byte " + value + " not received");
    }

    /** A loopback port with nothing listening. */
    private static InetSocketAddress closedPort(Harness.Env env) throws Exception {
        try (ServerSocketChannel s = ServerSocketChannel.open().bind(env.any())) {
            return (InetSocketAddress) s.getLocalAddress();
        }
    }

    /**
     * A listener that never accepts and whose backlog is full, so that a new
     * connect stays pending: the kernel drops its handshake and retries it.
     */
    private static InetSocketAddress stalled(Harness.Env env) throws Exception {
        ServerSocketChannel server = env.plainListener(1);
        for (int i = 0; i < 16; i++) {
            SocketChannel c = env.keep(SocketChannel.open());
            c.configureBlocking(false);
            if (!c.connect(server.getLocalAddress())) {
                Thread.sleep(100);
                if (!c.finishConnect()) {
                    return (InetSocketAddress) server.getLocalAddress();
                }
            }
        }
        throw new AssertionError("the backlog never filled");
    }
}
