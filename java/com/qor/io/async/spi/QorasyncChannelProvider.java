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
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * An {@link AsynchronousChannelProvider} whose channels do their I/O through
 * libqorasync's completion ports. A program selects it with
 * {@code -Djava.nio.channels.spi.AsynchronousChannelProvider=com.qor.io.async.spi.QorasyncChannelProvider}
 * and the library's jar on the class path; the jar does not register it as a
 * service, so having the jar on the class path alone changes nothing.
 *
 * <p>Groups: the threads of a group harvest its completion ports.
 * <ul>
 * <li>{@link AsynchronousChannelGroup#withFixedThreadPool}: {@code nThreads}
 * threads made by the factory, each harvesting a port of its own; channels are
 * spread over the ports.
 * <li>{@link AsynchronousChannelGroup#withThreadPool} and
 * {@link AsynchronousChannelGroup#withCachedThreadPool}: the harvester loops
 * run as long tasks of the given executor, and handlers are handed to the
 * executor, so they run on its other threads and may block; there are
 * {@code initialSize} loops when it is positive, else one per processor, but
 * at most a quarter of what the executor runs at once (at least one), so that
 * most of its threads are left for the handlers. The executor is shut down when
 * the group terminates.
 * <li>The default group, for channels opened without a group, is made on first
 * use with daemon threads: {@code java.nio.channels.DefaultThreadPool.initialSize}
 * of them (when positive, else one per processor), made by the factory class
 * named by {@code java.nio.channels.DefaultThreadPool.threadFactory} if set.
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

    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(int nThreads, ThreadFactory threadFactory)
            throws IOException {
        return Group.fixed(this, nThreads, threadFactory);
    }

    @Override
    public AsynchronousChannelGroup openAsynchronousChannelGroup(ExecutorService executor, int initialSize)
            throws IOException {
        return Group.onExecutor(this, executor, initialSize);
    }

    @Override
    public AsynchronousServerSocketChannel openAsynchronousServerSocketChannel(AsynchronousChannelGroup group)
            throws IOException {
        return new ListenerChannel(ours(group));
    }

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
            defaultGroup = Group.fixed(this, defaultSize(), defaultFactory());
        }
        return defaultGroup;
    }

    private static int defaultSize() {
        String value = System.getProperty("java.nio.channels.DefaultThreadPool.initialSize");
        int n = 0;
        if (value != null) {
            try {
                n = Integer.parseInt(value.trim());
            } catch (NumberFormatException e) {
                throw new Error("Value of property 'java.nio.channels.DefaultThreadPool.initialSize' is invalid: "
                        + e, e);
            }
        }
        return n > 0 ? n : Runtime.getRuntime().availableProcessors();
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
