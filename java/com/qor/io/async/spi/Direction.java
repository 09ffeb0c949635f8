// One direction (read or write) of a provider socket channel: its operation in flight and its time-out.
package com.qor.io.async.spi;

import com.qor.io.async.AsyncChannel;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.InterruptedByTimeoutException;
import java.nio.channels.ReadPendingException;
import java.nio.channels.WritePendingException;
import java.util.concurrent.CancellationException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

/**
 * The operation in flight in one direction of a {@link StreamChannel}. The
 * same object is the layer's handler of every request of the direction, so an
 * operation without a time-out allocates nothing here.
 *
 * <p>A time-out or {@link PendingFuture#cancel} withdraws the layer's request.
 * Only a withdrawal that succeeds reports the time-out or the cancellation,
 * and then nothing was transferred, so the channel stays usable; a request
 * that completed first delivers its result. The layer reports a withdrawal as
 * a {@link CancellationException}, which is dropped here because the
 * withdrawing side delivers the outcome itself.
 */
final class Direction implements CompletionHandler<Integer, Object>, PendingFuture.Owner {
    private final StreamChannel channel;
    private final boolean read;

    // Guarded by this.
    private boolean pending;
    private long sequence;
    /** Scattering and gathering operations complete with a Long. */
    private boolean vectored;
    private CompletionHandler<Object, Object> handler;
    private Object attachment;
    private PendingFuture<Object> future;
    private ScheduledFuture<?> timer;

    Direction(StreamChannel channel, boolean read) {
        this.channel = channel;
        this.read = read;
    }

    /**
     * Claims the direction for an operation and returns its sequence number.
     * Throws {@link ReadPendingException}/{@link WritePendingException} when
     * one is in flight.
     */
    @SuppressWarnings("unchecked")
    long begin(CompletionHandler<?, ?> h, Object a, PendingFuture<?> f, boolean vectored) {
        synchronized (this) {
            if (pending) {
                throw read ? new ReadPendingException() : new WritePendingException();
            }
            pending = true;
            this.vectored = vectored;
            handler = (CompletionHandler<Object, Object>) h;
            attachment = a;
            future = (PendingFuture<Object>) f;
            return ++sequence;
        }
    }

    /**
     * Arms the time-out of operation {@code seq}, unless it has completed
     * already: one that completed at once, inline, costs no timer at all.
     */
    void startTimer(long seq, long timeout, TimeUnit unit) {
        synchronized (this) {
            if (!pending || sequence != seq) {
                return;
            }
        }
        ScheduledFuture<?> t = Timeouts.schedule(() -> withdraw(seq, null), timeout, unit);
        synchronized (this) {
            if (pending && sequence == seq) {
                timer = t;
                return;
            }
        }
        t.cancel(false);
    }

    @Override
    public boolean withdraw(PendingFuture<?> f) {
        return withdraw(0, f);
    }

    /** Withdraws operation {@code seq} (a time-out) or the one of future {@code f} (a cancel). */
    private boolean withdraw(long seq, PendingFuture<?> f) {
        CompletionHandler<Object, Object> h;
        Object a;
        synchronized (this) {
            if (!pending || (f != null ? future != f : sequence != seq)) {
                return false;
            }
            AsyncChannel ac = channel.async();
            if (!(read ? ac.cancelRead() : ac.cancelWrite())) {
                return false; // it completed first and its result is on its way
            }
            h = handler;
            a = attachment;
            clear();
        }
        if (f != null) {
            ((PendingFuture<?>) f).cancelled();
        } else {
            channel.group().invoke(h, a, null, new InterruptedByTimeoutException());
        }
        return true;
    }

    @Override
    public void completed(Integer bytes, Object unused) {
        finish(bytes, null);
    }

    @Override
    public void failed(Throwable t, Object unused) {
        if (t instanceof CancellationException) {
            return; // withdrawn by withdraw(), which delivers the outcome
        }
        if (t instanceof ClosedChannelException && !(t instanceof AsynchronousCloseException)) {
            t = new AsynchronousCloseException(); // closed while the operation was being started
        }
        finish(null, t);
    }

    private void finish(Integer bytes, Throwable failure) {
        CompletionHandler<Object, Object> h;
        Object a;
        PendingFuture<Object> f;
        Object result;
        synchronized (this) {
            if (!pending) {
                return;
            }
            h = handler;
            a = attachment;
            f = future;
            result = bytes == null ? null : vectored ? (Object) Long.valueOf(bytes) : bytes;
            clear();
        }
        channel.group().settle(f, h, a, result, failure);
    }

    /** Frees the direction of operation {@code seq}, which the layer refused to start. */
    void abandon(long seq) {
        synchronized (this) {
            if (pending && sequence == seq) {
                clear();
            }
        }
    }

    /** Frees the direction; its time-out, if armed, is dropped. */
    private void clear() {
        pending = false;
        handler = null;
        attachment = null;
        future = null;
        if (timer != null) {
            timer.cancel(false);
            timer = null;
        }
    }
}
