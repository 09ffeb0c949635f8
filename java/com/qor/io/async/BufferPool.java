package com.qor.io.async;

import java.nio.ByteBuffer;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Direct buffers of one size, shared by the channels of a {@link CompletionPort}.
 * The port draws on it for late-bound reads and for copies of heap buffers;
 * applications may use it too. Thread-safe.
 */
public final class BufferPool {
    private final int bufferSize;
    private final int maxRetained;
    private final ConcurrentLinkedQueue<ByteBuffer> free = new ConcurrentLinkedQueue<>();
    private final AtomicInteger retained = new AtomicInteger();
    private final AtomicInteger inUse = new AtomicInteger();

    /**
     * An empty pool.
     *
     * @param bufferSize capacity of every buffer
     * @param maxRetained how many released buffers the pool keeps for reuse; beyond
     *        that a released buffer is left to the garbage collector
     */
    public BufferPool(int bufferSize, int maxRetained) {
        if (bufferSize <= 0 || maxRetained < 0) {
            throw new IllegalArgumentException("bufferSize " + bufferSize + ", maxRetained " + maxRetained);
        }
        this.bufferSize = bufferSize;
        this.maxRetained = maxRetained;
    }

    /** {@return the capacity of every buffer of the pool} */
    public int bufferSize() {
        return bufferSize;
    }

    /** {@return a cleared direct buffer of {@link #bufferSize()} bytes, which the caller owns until it releases it} */
    public ByteBuffer acquire() {
        inUse.incrementAndGet();
        ByteBuffer b = free.poll();
        if (b == null) {
            return ByteBuffer.allocateDirect(bufferSize);
        }
        retained.decrementAndGet();
        return b;
    }

    /**
     * Gives back a buffer that {@link #acquire()} handed out; it must not be used afterwards.
     *
     * @param b the buffer; null is ignored
     * @throws IllegalArgumentException when {@code b} is not a buffer of this pool's size
     */
    public void release(ByteBuffer b) {
        if (b == null) {
            return;
        }
        if (!b.isDirect() || b.capacity() != bufferSize) {
            throw new IllegalArgumentException("not a buffer of this pool: " + b);
        }
        inUse.decrementAndGet();
        if (retained.incrementAndGet() <= maxRetained) {
            free.offer(b.clear());
        } else {
            retained.decrementAndGet();
        }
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
    public int retained() {
        return retained.get();
    }
}
