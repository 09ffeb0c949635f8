// Waiting.java: what the provider calls before it blocks on a request of the layer.
package com.qor.io.async.internal;

import java.util.concurrent.Future;

/**
 * A thread about to block on the future of a request it made calls
 * {@link #beforeWaiting}: on a harvester the layer holds the requests a batch
 * makes and puts off deliveries nested too deeply until its next round, which
 * never comes while the thread waits. Not an API: the module does not export
 * this package, and the layer installs the implementation when its port class
 * is initialised.
 */
public final class Waiting {
    /** The layer's side, installed once. */
    public interface Access {
        /**
         * Submits the requests held on this thread and holds no more in its batch.
         */
        void submitHeldRequests();

        /**
         * Submits the held requests and runs the put-off deliveries until
         * {@code f} is done or none is left.
         *
         * @param f the future about to be waited for
         */
        void beforeWaiting(Future<?> f);
    }

    private static volatile Access access;

    private Waiting() {}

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
     * Lets the calling thread wait for {@code f}, the future of a request it has made.
     *
     * @param f the future about to be waited for
     */
    public static void beforeWaiting(Future<?> f) {
        access().beforeWaiting(f);
    }

    private static Access access() {
        Access a = access;
        if (a != null) {
            return a;
        }
        try {
            // Initialising the port class installs the layer's side.
            Class.forName("com.qor.io.async.CompletionPort", true, Waiting.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new IllegalStateException(e);
        }
        return access;
    }
}
