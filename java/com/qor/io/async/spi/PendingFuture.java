// The Future of an asynchronous operation whose cancel withdraws the operation.
package com.qor.io.async.spi;

import java.util.concurrent.CompletableFuture;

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

    /** Cancels this future once its owner has withdrawn the operation. */
    boolean cancelled() {
        return super.cancel(false);
    }
}
