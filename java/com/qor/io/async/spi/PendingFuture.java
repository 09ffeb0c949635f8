// The Future of an asynchronous operation whose cancel withdraws the operation.
package com.qor.io.async.spi;

import com.qor.io.async.internal.WorkingFuture;
import java.util.concurrent.ExecutionException;

/**
 * A future whose {@link #cancel} asks the operation's owner to withdraw it.
 * Cancellation succeeds only when nothing was transferred; an operation that
 * has already completed keeps its result.
 */
final class PendingFuture<V> extends WorkingFuture<V> {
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
     * usable either way. When the operation could not be withdrawn it has
     * completed, and its outcome may still be on its way to this future;
     * this waits for it, so that {@link #isDone()} holds once cancel has
     * returned, as {@link java.util.concurrent.Future} promises. On a
     * harvester the wait does the harvester's work, which delivers it.
     */
    @Override
    public boolean cancel(boolean mayInterruptIfRunning) {
        if (isDone()) {
            return false;
        }
        if (owner.withdraw(this)) {
            return true;
        }
        awaitOutcome();
        return false;
    }

    /** Waits for the outcome the operation is delivering; an interrupt is kept for later. */
    private void awaitOutcome() {
        boolean interrupted = false;
        while (!isDone()) {
            // Again after an interrupt: a harvester stops its work at one, and may be what delivers it.
            try {
                get();
            } catch (InterruptedException e) {
                interrupted = true;
            } catch (ExecutionException | java.util.concurrent.CancellationException e) {
                break;
            }
        }
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    /** Cancels this future once its owner has withdrawn the operation. */
    boolean cancelled() {
        return super.cancel(false);
    }
}
