// The JDK's asynchronous socket channels on libqorasync.
package com.qor.io.async.spi;

import com.qor.io.async.PortStatistics;
import java.io.IOException;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.IllegalChannelGroupException;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * An {@link AsynchronousChannelProvider} whose channels do their I/O through
 * libqorasync's completion ports. A program selects it with
 * {@code -Djava.nio.channels.spi.AsynchronousChannelProvider=com.qor.io.async.spi.QorasyncChannelProvider}
 * and the library's jar on the class path; the jar does not register it as a
 * service, so having the jar on the class path alone changes nothing. On JDK 22
 * and later also pass {@code --enable-native-access=ALL-UNNAMED} (on the module
 * path {@code --enable-native-access=com.qor.io.async}), or the VM warns when the
 * native library is loaded; no flag is needed before JDK 22. The library loads
 * on the first channel or group, without tracing unless {@code -Dqorasync.trace=true}
 * (see {@link com.qor.io.async.AsyncLibrary#load()}).
 *
 * <p>Time-outs and cancellation: a read or write whose time-out fires, or whose
 * {@link java.util.concurrent.Future#cancel Future.cancel} is called, is withdrawn
 * if nothing was transferred yet: the handler gets
 * {@link java.nio.channels.InterruptedByTimeoutException} (or the future is
 * cancelled) and the channel stays usable. If the operation completed first, its
 * result stands: the time-out is not reported and {@code cancel} returns
 * {@code false}. A time-out costs one shared daemon timer thread, only while one
 * is set.
 *
 * <p>What differs from the JDK's provider (the full list is in the guide,
 * "Differences from the JDK's provider"); nothing else does:
 * <ul>
 * <li>After a time-out or a cancelled read or write the channel stays usable;
 * the JDK's forbids further reads (or writes) on it.
 * <li>{@code Future.cancel(true)} never closes the channel; it works as
 * {@code cancel(false)}. The JDK's closes the channel.
 * <li>A cancelled accept is forgotten and the listener accepts on; the JDK's
 * refuses further accepts.
 * <li>A cancelled connect closes the channel, whatever the flag.
 * <li>A failed read or write is a {@link com.qor.io.async.TransferException}, an
 * {@link IOException} carrying the errno, with the platform's text as its
 * message ("Connection reset by peer" for a reset).
 * <li>Heap buffers move in full up to 1 MiB per operation; beyond that an
 * operation may move fewer bytes than the JDK's would.
 * <li>{@code SO_INCOMING_NAPI_ID} is not supported.
 * <li>On JDK 22 and later it needs {@code --enable-native-access}.
 * </ul>
 *
 * <p>Groups, and which thread runs what:
 * <ul>
 * <li>{@link AsynchronousChannelGroup#withFixedThreadPool}: {@code nThreads}
 * threads made by the factory, each harvesting a port of its own (channels are
 * spread over the ports), and handlers run on them, as on the JDK's fixed
 * pools. A handler that waits for the future of an operation it started, which
 * completed at once, gets its outcome, however deep it nests.
 * <li>{@link AsynchronousChannelGroup#withThreadPool} and
 * {@link AsynchronousChannelGroup#withCachedThreadPool}: the group harvests on
 * a daemon platform thread of its own ({@code qorasync-group-<n>}) and hands
 * every handler to the executor, as the JDK polls on an internal thread for
 * such groups; no thread of the executor is ever taken by a loop, so an
 * executor of one thread, a work-stealing pool or virtual threads serve as
 * well as any, and a handler may block. A handler may be called directly on
 * the executor thread that starts an operation completing at once (at most 16
 * deep). {@code initialSize} takes no threads here. The executor is shut down
 * when the group terminates, and the group has terminated once the executor has.
 * <li>The default group, for channels opened without a group, is made on first
 * use as the JDK's: handlers run on a cached pool, which grows as handlers
 * need threads, of threads made by the factory class named by
 * {@code java.nio.channels.DefaultThreadPool.threadFactory} (else daemon
 * threads); it begins with {@code java.nio.channels.DefaultThreadPool.initialSize}
 * of them (one per processor when negative or unset) and harvests on a thread
 * of its own as the executor groups do.
 * </ul>
 *
 * <p>Thread-safe.
 */
public class QorasyncChannelProvider extends AsynchronousChannelProvider {
    private static final AtomicInteger DEFAULT_THREADS = new AtomicInteger();

    private Group defaultGroup;

    /** Called by {@link AsynchronousChannelProvider#provider()}, or by a program that uses the provider directly. */
    public QorasyncChannelProvider() {}

    /**
     * What the completion port behind a group of this provider has done: the
     * layer's counts of requests served at once, parked, held and cancelled,
     * and of its harvesters' waits and batches.
     *
     * @param group a group of this provider
     * @return a snapshot of the group's port's statistics
     * @throws IllegalChannelGroupException if the group is not one of this provider's
     */
    public static PortStatistics statistics(AsynchronousChannelGroup group) {
        if (!(group instanceof Group)) {
            throw new IllegalChannelGroupException();
        }
        return ((Group) group).port().statistics();
    }

    /**
     * A group of {@code nThreads} threads made by {@code threadFactory}, each
     * harvesting a completion port of its own.
     *
     * @throws IllegalArgumentException if {@code nThreads} is not positive
     * @throws IOException if the library cannot make a completion port
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     *         (see {@link com.qor.io.async.AsyncLibrary#load()})
     */
    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(int nThreads, ThreadFactory threadFactory)
            throws IOException {
        return Group.fixed(this, nThreads, threadFactory);
    }

    /**
     * A group on {@code executor}, which runs the group's handlers; see the
     * class description for its threads.
     *
     * @throws IOException if the library cannot make a completion port
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     *         (see {@link com.qor.io.async.AsyncLibrary#load()})
     */
    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(ExecutorService executor, int initialSize)
            throws IOException {
        return Group.onExecutor(this, executor, initialSize);
    }

    /**
     * An unbound listener in {@code group}, or in the default group when it
     * is null.
     *
     * @throws IllegalChannelGroupException if the group is not one of this provider's
     * @throws java.nio.channels.ShutdownChannelGroupException if the group is shut down
     * @throws IOException if the listener's socket cannot be opened
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     *         (see {@link com.qor.io.async.AsyncLibrary#load()})
     */
    @Override
    public AsynchronousServerSocketChannel openAsynchronousServerSocketChannel(AsynchronousChannelGroup group)
            throws IOException {
        return new ListenerChannel(ours(group));
    }

    /**
     * An unconnected socket channel in {@code group}, or in the default group
     * when it is null.
     *
     * @throws IllegalChannelGroupException if the group is not one of this provider's
     * @throws java.nio.channels.ShutdownChannelGroupException if the group is shut down
     * @throws IOException if the socket cannot be opened
     * @throws UnsatisfiedLinkError if the native library cannot be loaded
     *         (see {@link com.qor.io.async.AsyncLibrary#load()})
     */
    @Override
    public AsynchronousSocketChannel openAsynchronousSocketChannel(AsynchronousChannelGroup group)
            throws IOException {
        return new StreamChannel(ours(group));
    }

    private Group ours(AsynchronousChannelGroup group) throws IOException {
        if (group == null) {
            return defaultGroup();
        }
        if (!(group instanceof Group)) {
            throw new IllegalChannelGroupException();
        }
        return (Group) group;
    }

    private synchronized Group defaultGroup() throws IOException {
        if (defaultGroup == null) {
            ThreadPoolExecutor pool = new ThreadPoolExecutor(defaultSize(), Integer.MAX_VALUE, 60L,
                    TimeUnit.SECONDS, new SynchronousQueue<>(), defaultFactory());
            pool.prestartAllCoreThreads();
            try {
                defaultGroup = Group.onExecutor(this, pool, pool.getCorePoolSize());
            } catch (IOException | RuntimeException e) {
                pool.shutdown();
                throw e;
            }
        }
        return defaultGroup;
    }

    private static int defaultSize() {
        String value = System.getProperty("java.nio.channels.DefaultThreadPool.initialSize");
        int n = -1;
        if (value != null) {
            try {
                n = Integer.parseInt(value.trim());
            } catch (NumberFormatException e) {
                throw new Error("Value of property 'java.nio.channels.DefaultThreadPool.initialSize' is invalid: "
                        + e, e);
            }
        }
        return n >= 0 ? n : Runtime.getRuntime().availableProcessors();
    }

    private static ThreadFactory defaultFactory() {
        String name = System.getProperty("java.nio.channels.DefaultThreadPool.threadFactory");
        if (name == null) {
            return r -> {
                Thread t = new Thread(r, "qorasync-default-" + DEFAULT_THREADS.incrementAndGet());
                t.setDaemon(true);
                return t;
            };
        }
        try {
            Class<?> c = Class.forName(name, true, ClassLoader.getSystemClassLoader());
            return (ThreadFactory) c.getDeclaredConstructor().newInstance();
        } catch (ReflectiveOperationException | ClassCastException e) {
            throw new Error(e);
        }
    }
}
