package com.qor.io.async;

import java.io.IOException;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;

/**
 * Completion ports of the library together with the threads that harvest
 * them. By default every harvester has a native port of its own and channels
 * are spread over the ports in turn; {@link Builder#sharedPort} puts all
 * harvesters on one port instead.
 *
 * <p>Life: {@link #open()} or {@link #builder()} makes the native ports,
 * {@link #start()} starts the harvesters, {@link #register} makes channels,
 * {@link #shutdown()} stops the harvesters, closes every channel and then the
 * ports. Thread-safe.
 */
public final class CompletionPort implements AutoCloseable {
    private enum State { NEW, RUNNING, CLOSING, CLOSED }

    private final long[] ports;
    private final Harvester[] harvesters;
    private final BufferPool pool;
    private final Executor executor;

    // Guarded by this.
    private State state = State.NEW;
    private int nextPort;
    private final List<Integer> freeIds = new ArrayList<>();
    private int[] lastSequence = new int[16];
    private int highestId;
    /** Open channels by id; read without the lock by the harvesters. */
    private volatile AsyncChannel[] channels = new AsyncChannel[16];

    private CompletionPort(Builder b) throws AsyncException {
        Natives.ensureInitialised();
        this.pool = b.pool != null ? b.pool : new BufferPool(b.bufferSize, b.retainedBuffers);
        this.executor = b.executor != null ? b.executor : ForkJoinPool.commonPool();
        this.ports = new long[b.sharedPort ? 1 : b.harvesters];
        try {
            for (int i = 0; i < ports.length; i++) {
                ports[i] = AsyncLibrary.aio_newCompletionPort();
            }
        } catch (Exception e) {
            closePorts();
            throw AsyncChannel.asAsync(e);
        }
        this.harvesters = new Harvester[b.harvesters];
        for (int i = 0; i < harvesters.length; i++) {
            harvesters[i] = new Harvester(this, ports[i % ports.length], b.slots, b.pollMillis,
                    b.threadName + "-" + i);
        }
    }

    /** A port with the default settings of {@link Builder}. */
    public static CompletionPort open() throws AsyncException {
        return builder().build();
    }

    public static Builder builder() {
        return new Builder();
    }

    /** Starts the harvesters; until then parked requests wait. */
    public synchronized CompletionPort start() {
        if (state != State.NEW) {
            throw new IllegalStateException("port is " + state);
        }
        state = State.RUNNING;
        for (Harvester h : harvesters) {
            h.start();
        }
        return this;
    }

    /**
     * Registers a socket channel; the returned channel owns it and closes it on
     * {@link AsyncChannel#close()}. The descriptor becomes non-blocking: do no
     * I/O through {@code socket} itself afterwards.
     */
    public AsyncChannel register(SocketChannel socket) throws AsyncException, IOException {
        if (!socket.isOpen()) {
            throw new java.nio.channels.ClosedChannelException();
        }
        return register(Natives.descriptor(socket), socket);
    }

    /**
     * Registers a raw descriptor. The caller keeps it open while the channel
     * is open and closes it after {@link AsyncChannel#close()}.
     */
    public AsyncChannel register(int fd) throws AsyncException {
        return register(fd, null);
    }

    private synchronized AsyncChannel register(int fd, SocketChannel socket) throws AsyncException {
        if (state == State.CLOSING || state == State.CLOSED) {
            throw new ShutdownChannelGroupException();
        }
        long port = ports[nextPort];
        nextPort = (nextPort + 1) % ports.length;
        int id = freeIds.isEmpty() ? ++highestId : freeIds.remove(freeIds.size() - 1);
        long handle;
        try {
            handle = AsyncLibrary.aio_prepare2(fd, port);
        } catch (Exception e) {
            freeIds.add(id);
            throw AsyncChannel.asAsync(e);
        }
        if (id >= channels.length) {
            channels = Arrays.copyOf(channels, 2 * id);
            lastSequence = Arrays.copyOf(lastSequence, 2 * id);
        }
        AsyncChannel ch = new AsyncChannel(this, id, handle, fd, socket, lastSequence[id]);
        AsyncChannel[] table = channels;
        table[id] = ch;
        channels = table; // publish to the harvesters
        return ch;
    }

    synchronized void unregister(AsyncChannel ch) {
        AsyncChannel[] table = channels;
        if (table[ch.id] == ch) {
            table[ch.id] = null;
            channels = table;
            // The next channel with this id goes on counting, so a late completion never matches it.
            lastSequence[ch.id] = ch.sequence;
            freeIds.add(ch.id);
        }
    }

    /** The open channel with this id, or null. */
    AsyncChannel channel(int id) {
        AsyncChannel[] table = channels;
        return id > 0 && id < table.length ? table[id] : null;
    }

    BufferPool bufferPool() {
        return pool;
    }

    /** The pool of late-bound reads and heap-buffer copies. */
    public BufferPool pool() {
        return pool;
    }

    Executor executor() {
        return executor;
    }

    public int harvesterCount() {
        return harvesters.length;
    }

    /** Native ports: one per harvester, or one when shared. */
    public int portCount() {
        return ports.length;
    }

    public synchronized boolean isRunning() {
        return state == State.RUNNING;
    }

    /** The channels open at this moment. */
    public List<AsyncChannel> channels() {
        List<AsyncChannel> open = new ArrayList<>();
        for (AsyncChannel ch : channels) {
            if (ch != null) {
                open.add(ch);
            }
        }
        return open;
    }

    void harvesterFailed(Harvester h, AsyncException e) {
        Thread.UncaughtExceptionHandler ueh = h.getUncaughtExceptionHandler();
        ueh.uncaughtException(h, e);
    }

    /**
     * Stops the harvesters (each within one wait time-out), then closes every
     * channel, failing its outstanding requests with
     * {@link java.nio.channels.AsynchronousCloseException}, then closes the
     * native ports. Must not be called from a completion handler running on
     * one of this port's harvesters. A second call does nothing.
     */
    public void shutdown() throws IOException {
        synchronized (this) {
            if (state == State.CLOSING || state == State.CLOSED) {
                return;
            }
            for (Harvester h : harvesters) {
                if (Thread.currentThread() == h) {
                    throw new IllegalStateException("shutdown from a harvester of this port");
                }
            }
            if (state == State.NEW) {
                for (Harvester h : harvesters) {
                    h.freeBlocks();
                }
            }
            state = State.CLOSING;
        }
        // The library closes a port only when no harvester waits on it.
        for (Harvester h : harvesters) {
            h.requestStop();
        }
        boolean interrupted = false;
        for (Harvester h : harvesters) {
            while (h.isAlive()) {
                try {
                    h.join();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        }
        IOException failure = null;
        for (AsyncChannel ch : channels()) {
            try {
                ch.close();
            } catch (IOException e) {
                if (failure == null) {
                    failure = e;
                } else {
                    failure.addSuppressed(e);
                }
            }
        }
        // Every channel of a port is disposed of before the port closes.
        closePorts();
        synchronized (this) {
            state = State.CLOSED;
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
        if (failure != null) {
            throw failure;
        }
    }

    /** {@link #shutdown()}. */
    @Override
    public void close() throws IOException {
        shutdown();
    }

    private void closePorts() {
        for (int i = 0; i < ports.length; i++) {
            if (ports[i] != 0) {
                AsyncLibrary.aio_closeport2(ports[i]);
                ports[i] = 0;
            }
        }
    }

    /** Settings of a {@link CompletionPort}. */
    public static final class Builder {
        private int harvesters = Math.max(1, Math.min(4, Runtime.getRuntime().availableProcessors()));
        private boolean sharedPort;
        private int pollMillis = 100;
        private int slots = 32;
        private int bufferSize = 16 * 1024;
        private int retainedBuffers = 1024;
        private BufferPool pool;
        private Executor executor;
        private String threadName = "qorasync-harvester";

        private Builder() {}

        /** Number of harvester threads; default the number of processors, at most 4. */
        public Builder harvesters(int n) {
            if (n < 1) {
                throw new IllegalArgumentException("harvesters " + n);
            }
            harvesters = n;
            return this;
        }

        /** All harvesters on one native port instead of one port each; default false. */
        public Builder sharedPort(boolean shared) {
            sharedPort = shared;
            return this;
        }

        /** Time-out of each wait, which bounds how long shutdown waits for a harvester; default 100 ms. */
        public Builder pollMillis(int millis) {
            if (millis <= 0) {
                throw new IllegalArgumentException("pollMillis " + millis);
            }
            pollMillis = millis;
            return this;
        }

        /** Completions one wait can return, 1 to 32; default 32. */
        public Builder completionsPerWait(int n) {
            if (n < 1 || n > 32) {
                throw new IllegalArgumentException("completionsPerWait " + n);
            }
            slots = n;
            return this;
        }

        /** Size of the buffers of the port's own pool; default 16 KiB. */
        public Builder bufferSize(int bytes) {
            bufferSize = bytes;
            return this;
        }

        /** Released buffers the port's own pool keeps; default 1024. */
        public Builder retainedBuffers(int n) {
            retainedBuffers = n;
            return this;
        }

        /** A pool of the application's own instead of one made for the port. */
        public Builder pool(BufferPool p) {
            pool = p;
            return this;
        }

        /** Where deliveries too deeply nested on one thread go; default the common pool. */
        public Builder executor(Executor e) {
            executor = e;
            return this;
        }

        /** Prefix of the harvester threads' names. */
        public Builder threadName(String prefix) {
            threadName = prefix;
            return this;
        }

        public CompletionPort build() throws AsyncException {
            return new CompletionPort(this);
        }
    }
}
