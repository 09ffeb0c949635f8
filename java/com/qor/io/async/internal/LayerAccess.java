// LayerAccess.java: what the provider needs of the layer and the layer's users must not see.
package com.qor.io.async.internal;

import com.qor.io.async.AsyncChannel;
import java.util.concurrent.Future;

/**
 * The layer's internals the provider uses: the release of held requests and
 * put-off deliveries before a thread blocks on a request's future, the
 * withdrawal of one particular request, and the layer's one bound on nested
 * handler calls. Not an API: the module does not export this package, and
 * the layer installs the implementation when its port class is initialised.
 */
public final class LayerAccess {
    /** The layer's side, installed once. */
    public interface Access {
        /** Submits the requests held on this thread and holds no more in its batch. */
        void submitHeldRequests();

        /**
         * Submits the held requests and, on a harvester, does its work until
         * {@code f} is done or {@code nanos} have passed.
         *
         * @param f the future about to be waited for
         * @param nanos the longest wait, or negative for none
         */
        void beforeWaiting(Future<?> f, long nanos);

        /**
         * Withdraws the read or the write of {@code ch} if the request in
         * flight there has {@code attachment}; it then completes with a
         * {@link java.util.concurrent.CancellationException}.
         *
         * @param ch the channel
         * @param read the read, else the write
         * @param attachment the request's attachment, compared by identity
         * @return whether it was withdrawn
         */
        boolean withdraw(AsyncChannel ch, boolean read, Object attachment);

        /**
         * Enters one more nested handler call on this thread, unless the
         * layer's bound is reached.
         *
         * @return whether the call may run here; if so, {@link #exitNested} follows it
         */
        boolean enterNested();

        /** Leaves a nested handler call that {@link #enterNested} let in. */
        void exitNested();
    }

    private static volatile Access access;

    private LayerAccess() {}

    /**
     * Installs the layer's side; a second installation is refused.
     *
     * @param a the layer's side
     * @throws IllegalStateException when one is installed already
     */
    public static synchronized void install(Access a) {
        if (access != null) {
            throw new IllegalStateException("installed already");
        }
        access = a;
    }

    /** Submits the requests this thread's harvester holds; nothing elsewhere. */
    public static void submitHeldRequests() {
        access().submitHeldRequests();
    }

    /**
     * Lets the calling thread wait for {@code f}, the future of a request it
     * has made: on a harvester this does the harvester's work meanwhile,
     * until f is done or {@code nanos} have passed.
     *
     * @param f the future about to be waited for
     * @param nanos the longest wait, or negative for none
     */
    public static void beforeWaiting(Future<?> f, long nanos) {
        access().beforeWaiting(f, nanos);
    }

    /**
     * Withdraws the request of {@code ch} in one direction that has {@code attachment}.
     *
     * @param ch the channel
     * @param read the read, else the write
     * @param attachment the request's attachment, compared by identity
     * @return whether it was withdrawn
     */
    public static boolean withdraw(AsyncChannel ch, boolean read, Object attachment) {
        return access().withdraw(ch, read, attachment);
    }

    /** {@return whether one more nested handler call may run on this thread}; {@link #exitNested} follows one that did */
    public static boolean enterNested() {
        return access().enterNested();
    }

    /** Leaves a nested handler call. */
    public static void exitNested() {
        access().exitNested();
    }

    private static Access access() {
        Access a = access;
        if (a != null) {
            return a;
        }
        try {
            // Initialising the port class installs the layer's side.
            Class.forName("com.qor.io.async.CompletionPort", true, LayerAccess.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new IllegalStateException(e);
        }
        return access;
    }
}
