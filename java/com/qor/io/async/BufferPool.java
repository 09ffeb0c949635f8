package com.qor.io.async;

import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.IdentityHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Direct buffers of one size, shared by the channels of a {@link CompletionPort}.
 * The port draws on it for late-bound reads and for copies of heap buffers;
 * applications may use it too. Thread-safe.
 *
 * <p>Releasing a buffer that is back in the pool already throws
 * {@link IllegalStateException} instead of letting the pool hand it to two
 * owners. A buffer released twice with an {@link #acquire()} of it by another
 * owner in between cannot be told from a proper release.
 */
public final class BufferPool {
    private final int bufferSize;
    private final int maxRetained;
    /** Released buffers, the last released first; guarded by this. */
    private final ArrayDeque<ByteBuffer> free;
    /** The same buffers by identity, which tells a second release; guarded by this. */
    private final IdentityHashMap<ByteBuffer, Boolean> inPool;
    private final AtomicInteger inUse = new AtomicInteger();

    /**
     * An empty pool.
     *
     * @param bufferSize capacity of every buffer
     * @param maxRetained how many released buffers the pool keeps for reuse; beyond
     *        that a released buffer is left to the garbage collector
     * @throws IllegalArgumentException if {@code bufferSize} is not positive or
     *         {@code maxRetained} is negative
     */
    public BufferPool(int bufferSize, int maxRetained) {
        if (bufferSize <= 0 || maxRetained < 0) {
            throw new IllegalArgumentException("bufferSize " + bufferSize + ", maxRetained " + maxRetained);
        }
        this.bufferSize = bufferSize;
        this.maxRetained = maxRetained;
        // Both grow to the retained maximum at most, after which nothing is allocated.
        this.free = new ArrayDeque<>(Math.min(maxRetained, 64));
        this.inPool = new IdentityHashMap<>(Math.min(maxRetained, 64));
    }

    /** {@return the capacity of every buffer of the pool} */
    public int bufferSize() {
        return bufferSize;
    }

    /** {@return a cleared direct buffer of {@link #bufferSize()} bytes, which the caller owns until it releases it} */
    public ByteBuffer acquire() {
        inUse.incrementAndGet();
        ByteBuffer b;
        synchronized (this) {
            b = free.pollLast();
            if (b != null) {
                inPool.remove(b);
            }
        }
        return b != null ? b : ByteBuffer.allocateDirect(bufferSize);
    }

    /**
     * Gives back a buffer that {@link #acquire()} handed out; it must not be used afterwards.
     *
     * @param b the buffer; null is ignored
     * @throws IllegalArgumentException when {@code b} is not a buffer of this pool's size
     * @throws IllegalStateException when {@code b} is back in the pool already:
     *         released twice
     */
    public void release(ByteBuffer b) {
        if (b == null) {
            return;
        }
        if (!b.isDirect() || b.capacity() != bufferSize) {
            throw new IllegalArgumentException("not a buffer of this pool: " + b);
        }
        boolean twice;
        synchronized (this) {
            twice = inPool.containsKey(b);
            if (!twice && free.size() < maxRetained) {
                inPool.put(b, Boolean.TRUE);
                free.addLast(b.clear());
            }
        }
        if (twice) {
            throw new IllegalStateException("buffer released twice: " + b);
        }
        inUse.decrementAndGet();
    }

    /**
     * {@return buffers handed out and not yet released} Those are the
     * application's, the copies of requests in flight and one landing buffer per
     * completion block of each running harvester.
     */
    public int inUse() {
        return inUse.get();
    }

    /** {@return released buffers waiting for reuse} */
    public synchronized int retained() {
        return free.size();
    }
}
