// The provider's AsynchronousSocketChannel: a JDK socket channel registered with the group's port.
package com.qor.io.async.spi;

import com.qor.io.async.AsyncChannel;
import com.qor.io.async.AsyncLibrary;
import com.qor.io.async.TransferException;
import java.io.IOException;
import java.net.ConnectException;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.SocketOption;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AlreadyBoundException;
import java.nio.channels.AlreadyConnectedException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ConnectionPendingException;
import java.nio.channels.NotYetConnectedException;
import java.nio.channels.SocketChannel;
import java.nio.channels.UnresolvedAddressException;
import java.nio.channels.UnsupportedAddressTypeException;
import java.util.Arrays;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CancellationException;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * A socket channel of a {@link Group}. The JDK's non-blocking
 * {@link SocketChannel} holds the socket, its options and its addresses; the
 * layer's {@link AsyncChannel}, made when the connect starts (or at once for
 * an accepted socket), moves the data. A connect completes through the
 * harvest: the layer's zero-length write parks until the connect has ended
 * and reports how.
 */
final class StreamChannel extends AsynchronousSocketChannel {
    private static final Set<SocketOption<?>> OPTIONS = Set.of(StandardSocketOptions.SO_SNDBUF,
            StandardSocketOptions.SO_RCVBUF, StandardSocketOptions.SO_KEEPALIVE,
            StandardSocketOptions.SO_REUSEADDR, StandardSocketOptions.SO_REUSEPORT,
            StandardSocketOptions.TCP_NODELAY);

    private enum State { UNCONNECTED, CONNECTING, CONNECTED }

    private final Group group;
    private final SocketChannel socket;
    private final Direction reader = new Direction(this, true);
    private final Direction writer = new Direction(this, false);
    private final Connect connect = new Connect();

    /**
     * Guards changes of the fields below; never held while a handler runs or
     * the layer delivers. They are volatile so that a read or write checks
     * them without taking the lock.
     */
    private final Object stateLock = new Object();
    private volatile State state;
    private volatile boolean closed;
    private volatile boolean inputShutdown;
    private volatile boolean outputShutdown;
    /** Set once before the channel is connecting or connected; read without the lock after that. */
    private volatile AsyncChannel async;

    /** A new unconnected channel. */
    StreamChannel(Group group) throws IOException {
        super(group.provider());
        this.group = group;
        this.socket = SocketChannel.open();
        this.state = State.UNCONNECTED;
        try {
            socket.configureBlocking(false);
            group.add(this);
        } catch (IOException | RuntimeException e) {
            socket.close();
            throw e;
        }
    }

    /** A channel for a connection the group's listener accepted. */
    StreamChannel(Group group, SocketChannel accepted) throws IOException {
        super(group.provider());
        this.group = group;
        this.socket = accepted;
        this.state = State.CONNECTED;
        accepted.configureBlocking(false);
        group.add(this);
        try {
            this.async = register(accepted);
        } catch (IOException | RuntimeException e) {
            group.remove(this);
            throw e;
        }
    }

    Group group() {
        return group;
    }

    AsyncChannel async() {
        return async;
    }

    private AsyncChannel register(SocketChannel s) throws IOException {
        try {
            return group.port().register(s);
        } catch (com.qor.io.async.AsyncException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    // ---- set-up ----

    @Override
    public StreamChannel bind(SocketAddress local) throws IOException {
        synchronized (stateLock) {
            checkOpen();
            if (state == State.CONNECTING) {
                throw new ConnectionPendingException();
            }
            if (state == State.CONNECTED) {
                throw new AlreadyBoundException(); // a connected socket is bound
            }
            socket.bind(local);
        }
        return this;
    }

    @Override
    public <T> StreamChannel setOption(SocketOption<T> name, T value) throws IOException {
        checkOption(name);
        synchronized (stateLock) {
            checkOpen();
            socket.setOption(name, value);
        }
        return this;
    }

    @Override
    public <T> T getOption(SocketOption<T> name) throws IOException {
        checkOption(name);
        synchronized (stateLock) {
            checkOpen();
            return socket.getOption(name);
        }
    }

    @Override
    public Set<SocketOption<?>> supportedOptions() {
        return OPTIONS;
    }

    private static void checkOption(SocketOption<?> name) {
        if (!OPTIONS.contains(Objects.requireNonNull(name, "name"))) {
            throw new UnsupportedOperationException("'" + name + "' not supported");
        }
    }

    @Override
    public SocketAddress getLocalAddress() throws IOException {
        return socket.getLocalAddress();
    }

    @Override
    public SocketAddress getRemoteAddress() throws IOException {
        return socket.getRemoteAddress();
    }

    @Override
    public StreamChannel shutdownInput() throws IOException {
        synchronized (stateLock) {
            checkConnected();
            if (!inputShutdown) {
                socket.shutdownInput();
                inputShutdown = true;
            }
        }
        return this;
    }

    @Override
    public StreamChannel shutdownOutput() throws IOException {
        synchronized (stateLock) {
            checkConnected();
            if (!outputShutdown) {
                socket.shutdownOutput();
                outputShutdown = true;
            }
        }
        return this;
    }

    private void checkOpen() throws ClosedChannelException {
        if (closed) {
            throw new ClosedChannelException();
        }
    }

    private void checkConnected() throws ClosedChannelException {
        checkOpen();
        if (state != State.CONNECTED) {
            throw new NotYetConnectedException();
        }
    }

    // ---- connect ----

    @Override
    public <A> void connect(SocketAddress remote, A attachment, CompletionHandler<Void, ? super A> handler) {
        startConnect(remote, attachment, Objects.requireNonNull(handler, "'handler' is null"), null);
    }

    @Override
    public Future<Void> connect(SocketAddress remote) {
        PendingFuture<Void> f = new PendingFuture<>(connect, group);
        startConnect(remote, null, null, f);
        return f;
    }

    private void startConnect(SocketAddress remote, Object attachment, CompletionHandler<Void, ?> handler,
            PendingFuture<Void> future) {
        InetSocketAddress isa = checkAddress(remote);
        boolean connected = false;
        IOException failure = null;
        synchronized (stateLock) {
            if (closed) {
                group.settle(future, handler, attachment, null, new ClosedChannelException());
                return;
            }
            if (state == State.CONNECTED) {
                throw new AlreadyConnectedException();
            }
            if (state == State.CONNECTING) {
                throw new ConnectionPendingException();
            }
            state = State.CONNECTING;
            connect.set(handler, attachment, future);
            try {
                connected = socket.connect(isa);
                async = register(socket);
            } catch (IOException e) {
                failure = e;
            }
        }
        if (failure != null) {
            connect.fail(failure);
        } else if (connected) {
            connect.succeed();
        } else {
            async.awaitConnect(null, connect);
        }
    }

    private static InetSocketAddress checkAddress(SocketAddress remote) {
        Objects.requireNonNull(remote, "remote");
        if (!(remote instanceof InetSocketAddress)) {
            throw new UnsupportedAddressTypeException();
        }
        InetSocketAddress isa = (InetSocketAddress) remote;
        if (isa.isUnresolved()) {
            throw new UnresolvedAddressException();
        }
        return isa;
    }

    /**
     * The connect in flight, and the handler of the layer's wait for it. Its fields are guarded by the channel's state lock.
     */
    private final class Connect implements CompletionHandler<Integer, Object>, PendingFuture.Owner {
        private CompletionHandler<Object, Object> handler;
        private Object attachment;
        private PendingFuture<Object> future;

        @SuppressWarnings("unchecked")
        void set(CompletionHandler<?, ?> h, Object a, PendingFuture<?> f) {
            handler = (CompletionHandler<Object, Object>) h;
            attachment = a;
            future = (PendingFuture<Object>) f;
        }

        /**
         * The connect has ended. The wait's write took the socket's error, so a
         * failure is known from the errno alone; finishConnect only brings the
         * JDK's channel up to date after a success.
         */
        @Override
        public void completed(Integer errno, Object unused) {
            if (errno != 0 && errno != TransferException.ENOTCONN) {
                fail(new ConnectException(AsyncLibrary.errorString(errno)));
                return;
            }
            try {
                if (socket.finishConnect()) {
                    succeed();
                } else {
                    async.awaitConnect(null, this);
                }
            } catch (IOException e) {
                fail(e);
            }
        }

        @Override
        public void failed(Throwable t, Object unused) {
            if (t instanceof CancellationException) {
                return; // withdrawn by a cancel, which closes the channel
            }
            fail(t instanceof ClosedChannelException ? new AsynchronousCloseException()
                    : new IOException(t.getMessage(), t));
        }

        void succeed() {
            PendingFuture<Object> f;
            CompletionHandler<Object, Object> h;
            Object a;
            synchronized (stateLock) {
                if (state != State.CONNECTING || closed) {
                    return;
                }
                state = State.CONNECTED;
                f = future;
                h = handler;
                a = attachment;
                set(null, null, null);
            }
            group.settle(f, h, a, null, null);
        }

        /** A failed connect closes the channel, as the JDK's does. */
        void fail(Throwable t) {
            PendingFuture<Object> f;
            CompletionHandler<Object, Object> h;
            Object a;
            synchronized (stateLock) {
                if (state != State.CONNECTING) {
                    return;
                }
                state = State.UNCONNECTED;
                if (closed && !(t instanceof AsynchronousCloseException)) {
                    t = new AsynchronousCloseException();
                }
                f = future;
                h = handler;
                a = attachment;
                set(null, null, null);
            }
            closeQuietly();
            group.settle(f, h, a, null, t);
        }

        /** Cancelling a connect closes the channel: the socket cannot connect again. */
        @Override
        public boolean withdraw(PendingFuture<?> f) {
            synchronized (stateLock) {
                if (state != State.CONNECTING || future != f) {
                    return false;
                }
                state = State.UNCONNECTED;
                set(null, null, null);
            }
            f.cancelled();
            closeQuietly();
            return true;
        }
    }

    // ---- read and write ----

    @Override
    public <A> void read(ByteBuffer dst, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        start(reader, readable(dst), null, timeout, unit, attachment, handler, null);
    }

    @Override
    public Future<Integer> read(ByteBuffer dst) {
        PendingFuture<Integer> f = new PendingFuture<>(reader, group);
        start(reader, readable(dst), null, 0, TimeUnit.MILLISECONDS, null, null, f);
        return f;
    }

    @Override
    public <A> void read(ByteBuffer[] dsts, int offset, int length, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Long, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        ByteBuffer[] slice = slice(dsts, offset, length);
        for (ByteBuffer b : slice) {
            readable(b);
        }
        start(reader, null, slice, timeout, unit, attachment, handler, null);
    }

    @Override
    public <A> void write(ByteBuffer src, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        start(writer, Objects.requireNonNull(src, "src"), null, timeout, unit, attachment, handler, null);
    }

    @Override
    public Future<Integer> write(ByteBuffer src) {
        PendingFuture<Integer> f = new PendingFuture<>(writer, group);
        start(writer, Objects.requireNonNull(src, "src"), null, 0, TimeUnit.MILLISECONDS, null, null, f);
        return f;
    }

    @Override
    public <A> void write(ByteBuffer[] srcs, int offset, int length, long timeout, TimeUnit unit, A attachment,
            CompletionHandler<Long, ? super A> handler) {
        Objects.requireNonNull(handler, "'handler' is null");
        start(writer, null, slice(srcs, offset, length), timeout, unit, attachment, handler, null);
    }

    private static ByteBuffer readable(ByteBuffer dst) {
        if (Objects.requireNonNull(dst, "dst").isReadOnly()) {
            throw new IllegalArgumentException("Read-only buffer");
        }
        return dst;
    }

    private static ByteBuffer[] slice(ByteBuffer[] buffers, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, buffers.length);
        ByteBuffer[] slice = Arrays.copyOfRange(buffers, offset, offset + length);
        for (ByteBuffer b : slice) {
            Objects.requireNonNull(b, "buffer");
        }
        return slice;
    }

    /**
     * Starts a read or write: the checks the JDK makes, in its order, then the
     * layer's request with the direction as its handler, then the time-out.
     */
    private void start(Direction d, ByteBuffer one, ByteBuffer[] many, long timeout, TimeUnit unit,
            Object attachment, CompletionHandler<?, ?> handler, PendingFuture<?> future) {
        Objects.requireNonNull(unit, "unit");
        boolean isRead = d == reader;
        Throwable early = null;
        boolean endOfStream = false;
        // A close racing this check is caught by the layer, which fails the request as closed.
        if (closed) {
            early = new ClosedChannelException();
        } else if (state != State.CONNECTED) {
            throw new NotYetConnectedException();
        } else if (isRead && inputShutdown) {
            endOfStream = true;
        } else if (!isRead && outputShutdown) {
            early = new ClosedChannelException();
        }
        if (early != null || endOfStream) {
            Object eof = many != null ? (Object) Long.valueOf(-1) : (Object) Integer.valueOf(-1);
            group.settle(future, handler, attachment, endOfStream ? eof : null, early);
            return;
        }
        long seq = d.begin(handler, attachment, future, many != null);
        AsyncChannel ac = async;
        try {
            if (isRead) {
                if (one != null) {
                    ac.read(one, null, d);
                } else {
                    ac.read(many, null, d);
                }
            } else if (one != null) {
                ac.write(one, null, d);
            } else {
                ac.write(many, null, d);
            }
        } catch (RuntimeException e) {
            d.abandon(seq); // refused before it started: the caller gets the exception instead
            if (e.getClass() == IllegalStateException.class) {
                // A buffer the layer cannot take (confined to a thread, its arena closed):
                // the JDK's channels fail the operation with it rather than throw, and
                // their futures wrap what is not an IOException in one.
                group.settle(future, handler, attachment, null, future != null ? new IOException(e) : e);
                return;
            }
            throw e;
        }
        if (timeout > 0) {
            d.startTimer(seq, timeout, unit);
        }
    }

    // ---- close ----

    @Override
    public boolean isOpen() {
        return !closed;
    }

    /**
     * Closes the channel: an operation in flight fails with
     * {@link AsynchronousCloseException} on a group thread, later ones with
     * {@link ClosedChannelException}.
     */
    @Override
    public void close() throws IOException {
        AsyncChannel ac;
        synchronized (stateLock) {
            if (closed) {
                return;
            }
            closed = true;
            ac = async;
        }
        try {
            if (ac != null) {
                ac.close();
            } else {
                socket.close();
            }
        } finally {
            group.remove(this);
        }
    }

    private void closeQuietly() {
        try {
            close();
        } catch (IOException e) {
            Group.report(e);
        }
    }

    @Override
    public String toString() {
        return getClass().getSimpleName() + "[" + socket + "]";
    }
}
