// Operation.java: one read or write of a provider socket channel, translated to the layer's request and back.
package com.qor.io.async.spi;

import com.qor.io.async.internal.LayerAccess;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CancellationException;

/**
 * A read or write of a {@link StreamChannel}: the layer's handler and
 * attachment of the request it became. It keeps no state of the request:
 * the layer's direction holds it, with its time-out, and ends it once. This
 * only turns the layer's outcome into the NIO.2 handler's or future's: a
 * Long for scattering and gathering operations, an
 * {@link AsynchronousCloseException} for a request the close ended, the
 * cancellation of the future whose cancel withdrew the request.
 */
final class Operation implements CompletionHandler<Integer, Object>, PendingFuture.Owner {
    private final StreamChannel channel;
    private final boolean read;
    private final boolean vectored;
    private final CompletionHandler<Object, Object> handler;
    private final Object attachment;
    /** Set once, before the request is made. */
    private PendingFuture<Object> future;

    @SuppressWarnings("unchecked")
    Operation(StreamChannel channel, boolean read, boolean vectored, CompletionHandler<?, ?> handler,
            Object attachment) {
        this.channel = channel;
        this.read = read;
        this.vectored = vectored;
        this.handler = (CompletionHandler<Object, Object>) handler;
        this.attachment = attachment;
    }

    /** The future of this operation, for one made without a handler. */
    @SuppressWarnings("unchecked")
    <V> PendingFuture<V> withFuture() {
        PendingFuture<V> f = new PendingFuture<>(this);
        future = (PendingFuture<Object>) f;
        return f;
    }

    PendingFuture<?> future() {
        return future;
    }

    @Override
    public boolean withdraw(PendingFuture<?> f) {
        // Only this operation's request: the direction may have gone on to the next one.
        if (!LayerAccess.withdraw(channel.async(), read, this)) {
            return false;
        }
        // Cancelled here, not when the layer's outcome arrives: that may wait for a harvester's next pass.
        f.cancelled();
        return true;
    }

    @Override
    public void completed(Integer bytes, Object unused) {
        channel.group().deliver(future, handler, attachment, result(bytes), null);
    }

    /**
     * An outcome decided before the layer was asked (end of input, a closed
     * channel, a refused buffer), on the caller's thread.
     */
    void early(Integer bytes, Throwable failure) {
        channel.group().settle(future, handler, attachment, failure == null ? result(bytes) : null, failure);
    }

    private Object result(Integer bytes) {
        return vectored ? (Object) Long.valueOf(bytes) : bytes;
    }

    @Override
    public void failed(Throwable t, Object unused) {
        if (t instanceof CancellationException) {
            if (future != null) {
                future.cancelled(); // withdrawn by this future's cancel, which cancelled it already
            }
            return;
        }
        if (t instanceof ClosedChannelException && !(t instanceof AsynchronousCloseException)) {
            t = new AsynchronousCloseException(); // closed while the operation was being started
        }
        channel.group().deliver(future, handler, attachment, null, t);
    }
}
