// A channel group on libqorasync: the completion port whose harvesters are the group's threads.
package com.qor.io.async.spi;

import com.qor.io.async.AsyncException;
import com.qor.io.async.CompletionPort;
import java.io.Closeable;
import java.io.IOException;
import java.lang.reflect.Method;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ShutdownChannelGroupException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * The threads of a group are the harvesters of its completion port: handlers
 * run on them. The group terminates once it is shut down and its last channel
 * has closed; the port is shut down then, on a thread of its own, because a
 * harvester cannot wait for itself.
 */
final class Group extends AsynchronousChannelGroup {
    /** Handlers called directly, one inside another, on one group thread. */
    static final int MAX_NESTED_HANDLERS = 16;

    private static final ThreadLocal<int[]> DEPTH = ThreadLocal.withInitial(() -> new int[1]);

    private final CompletionPort port;
    /** The executor the group was made with, shut down when the group terminates; or null. */
    private final ExecutorService executor;
    private final Set<Closeable> channels = ConcurrentHashMap.newKeySet();
    private final CountDownLatch terminated = new CountDownLatch(1);

    // Guarded by this.
    private boolean shutdown;
    private boolean terminating;

    private Group(AsynchronousChannelProvider provider, CompletionPort.Builder builder, ExecutorService executor)
            throws IOException {
        super(provider);
        this.executor = executor;
        try {
            this.port = builder.threadName("qorasync-group").build().start();
        } catch (AsyncException e) {
            throw new IOException("cannot open a completion port", e);
        }
    }

    /** n harvester threads made by the factory, each on a port of its own. */
    static Group fixed(AsynchronousChannelProvider provider, int n, ThreadFactory factory) throws IOException {
        if (n <= 0) {
            throw new IllegalArgumentException("'nThreads' must be > 0");
        }
        return new Group(provider, CompletionPort.builder().harvesters(n).threadFactory(factory), null);
    }

    /**
     * Harvester loops run as tasks of the executor, each for the group's whole
     * life: initialSize of them when positive, else one per processor, but
     * at most a quarter of what the executor runs at once (and at least one),
     * because every handler of such a group runs on the executor's other
     * threads: a harvest costs far less than the handler work it hands out,
     * and a loop holds its thread for good. The loops share one port, so
     * however few of them run, every channel is served, and a handler may
     * block (waiting for a future, as servers written for the JDK's channels
     * do) while the loops serve its channels.
     */
    /** An executor group's harvester loops take at most one in this many of the executor's threads. */
    static final int LOOP_SHARE = 4;

    static Group onExecutor(AsynchronousChannelProvider provider, ExecutorService executor, int initialSize)
            throws IOException {
        int n = initialSize > 0 ? initialSize : Runtime.getRuntime().availableProcessors();
        n = Math.max(1, Math.min(n, threadsAtOnce(executor) / LOOP_SHARE));
        return new Group(provider, CompletionPort.builder().harvesters(n).sharedPort(true).harvestOn(executor),
                executor);
    }

    /**
     * How many tasks the executor runs at once, as far as it tells: a thread
     * pool its core size when its queue holds tasks back, else its maximum
     * size; another executor with a public {@code getMaximumPoolSize()} (such
     * as Tomcat's) that size; any other, no limit.
     */
    static int threadsAtOnce(ExecutorService executor) {
        if (executor instanceof ThreadPoolExecutor) {
            ThreadPoolExecutor pool = (ThreadPoolExecutor) executor;
            return pool.getQueue() instanceof SynchronousQueue ? pool.getMaximumPoolSize()
                    : Math.max(1, pool.getCorePoolSize());
        }
        try {
            Method m = executor.getClass().getMethod("getMaximumPoolSize");
            if (m.getReturnType() == int.class) {
                return (Integer) m.invoke(executor);
            }
        } catch (ReflectiveOperationException | RuntimeException unknown) {
            // no size to go by
        }
        return Integer.MAX_VALUE;
    }

    CompletionPort port() {
        return port;
    }

    /** Counts a channel in; a shut-down group takes none. */
    void add(Closeable channel) {
        synchronized (this) {
            if (shutdown) {
                throw new ShutdownChannelGroupException();
            }
            channels.add(channel);
        }
    }

    /** Counts a closed channel out; the last one of a shut-down group ends it. */
    void remove(Closeable channel) {
        channels.remove(channel);
        terminateIfDone();
    }

    // ---- handlers ----

    /**
     * Calls the handler on this thread when it is one of a thread group's
     * harvesters and not yet deep in handlers, else on one of the group's
     * threads ({@link #dispatch}). A handler that throws does not stop the thread.
     */
    <V, A> void invoke(CompletionHandler<V, ? super A> handler, A attachment, V result, Throwable failure) {
        int[] depth = DEPTH.get();
        if (executor == null && depth[0] < MAX_NESTED_HANDLERS && port.isHarvesterThread()) {
            depth[0]++;
            try {
                call(handler, attachment, result, failure);
            } finally {
                depth[0]--;
            }
            return;
        }
        dispatch(() -> call(handler, attachment, result, failure));
    }

    /**
     * Delivers an outcome: completes the future when there is one, else calls
     * the handler as {@link #invoke} does.
     */
    @SuppressWarnings("unchecked")
    void settle(PendingFuture<?> future, CompletionHandler<?, ?> handler, Object attachment, Object result,
            Throwable failure) {
        if (future == null) {
            invoke((CompletionHandler<Object, Object>) handler, attachment, result, failure);
        } else if (failure == null) {
            ((PendingFuture<Object>) future).complete(result);
        } else {
            future.completeExceptionally(failure);
        }
    }

    /**
     * Runs the task on a group thread; after termination, on this one. On an
     * executor group that is one of the executor's other threads, never a
     * harvester loop: a handler there may block for as long as it likes
     * (servers wait for futures in them), and if every loop were blocked so,
     * nothing would complete what they wait for.
     */
    void dispatch(Runnable task) {
        try {
            if (executor != null) {
                executor.execute(task);
            } else {
                port.execute(task);
            }
        } catch (RejectedExecutionException e) {
            // The harvesters are gone: nothing else would ever run it.
            task.run();
        }
    }

    private static <V, A> void call(CompletionHandler<V, ? super A> handler, A attachment, V result,
            Throwable failure) {
        try {
            if (failure == null) {
                handler.completed(result, attachment);
            } else {
                handler.failed(failure, attachment);
            }
        } catch (Throwable t) {
            report(t);
        }
    }

    /** Hands a handler's exception to the thread's uncaught-exception handler, which may throw too. */
    static void report(Throwable t) {
        Thread th = Thread.currentThread();
        try {
            th.getUncaughtExceptionHandler().uncaughtException(th, t);
        } catch (Throwable ignored) {
            // The thread must go on harvesting whatever its handler does.
        }
    }

    // ---- life ----

    @Override
    public boolean isShutdown() {
        synchronized (this) {
            return shutdown;
        }
    }

    @Override
    public boolean isTerminated() {
        return terminated.getCount() == 0;
    }

    @Override
    public void shutdown() {
        synchronized (this) {
            shutdown = true;
        }
        terminateIfDone();
    }

    @Override
    public void shutdownNow() throws IOException {
        shutdown();
        IOException failure = null;
        for (Closeable ch : new ArrayList<>(channels)) {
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
        if (failure != null) {
            throw failure;
        }
    }

    @Override
    public boolean awaitTermination(long timeout, TimeUnit unit) throws InterruptedException {
        return terminated.await(timeout, unit);
    }

    private void terminateIfDone() {
        synchronized (this) {
            if (!shutdown || terminating || !channels.isEmpty()) {
                return;
            }
            terminating = true;
        }
        Thread t = new Thread(this::terminate, "qorasync-group-termination");
        t.setDaemon(true);
        t.start();
    }

    private void terminate() {
        try {
            port.shutdown();
        } catch (IOException e) {
            report(e);
        } finally {
            if (executor != null) {
                executor.shutdown();
            }
            terminated.countDown();
        }
    }

    /** For tests and diagnostics: the channels open in the group. */
    List<Closeable> openChannels() {
        return new ArrayList<>(channels);
    }
}
