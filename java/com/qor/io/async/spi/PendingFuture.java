// The Future of an asynchronous operation whose cancel withdraws the operation.
package com.qor.io.async.spi;

import com.qor.io.async.CompletionPort;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A future whose {@link #cancel} asks the operation's owner to withdraw it.
 * Cancellation succeeds only when nothing was transferred; an operation that
 * has already completed keeps its result.
 */
final class PendingFuture<V> extends CompletableFuture<V> {
    /** What withdraws the operation behind a future. */
    interface Owner {
        /** Withdraws the operation of {@code f}, if it is still outstanding, and cancels f. */
        boolean withdraw(PendingFuture<?> f);
    }

    private final Owner owner;

    PendingFuture(Owner owner) {
        this.owner = owner;
    }

    /**
     * Withdraws the operation. {@code mayInterruptIfRunning} makes no
     * difference: a withdrawn operation moved nothing, so the channel stays
     * usable either way.
     */
    @Override
    public boolean cancel(boolean mayInterruptIfRunning) {
        return !isDone() && owner.withdraw(this);
    }

    /**
     * A handler may wait for an operation it started (the JDK allows it, and
     * servers such as Tomcat write that way); the layer holds requests made
     * during a harvester's batch, so they are submitted before waiting.
     */
    @Override
    public V get() throws InterruptedException, ExecutionException {
        CompletionPort.submitHeldRequests();
        return super.get();
    }

    @Override
    public V get(long timeout, TimeUnit unit) throws InterruptedException, ExecutionException, TimeoutException {
        CompletionPort.submitHeldRequests();
        return super.get(timeout, unit);
    }

    @Override
    public V join() {
        CompletionPort.submitHeldRequests();
        return super.join();
    }

    /** Cancels this future once its owner has withdrawn the operation. */
    boolean cancelled() {
        return super.cancel(false);
    }
}
