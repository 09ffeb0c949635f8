package com.qor.io.async;

import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.CompletableFuture;

/**
 * One direction of a channel: its request control block and the request in
 * flight, if any. Reused for every request of that direction; all fields are
 * guarded by the owning channel's lock.
 */
final class Request {
    final AsyncChannel channel;
    final boolean isRead;
    private Iocb iocb;
    /** The outcome this direction delivers its finished requests with. */
    private final Completion outcome = new Completion();

    /** Call id of the request in flight; 0 while the direction is free. */
    long callId;
    /** A late-bound read: the buffer comes from the pool. */
    boolean pooled;
    /** Made on a harvester delivering a batch: armed and loaded, submitted when the batch is delivered. */
    boolean held;
    /** A wait for readiness that moves no data: completes with the attempt's errno. */
    boolean probe;

    CompletableFuture<Object> future;
    CompletionHandler<Object, Object> handler;
    Object attachment;

    /** The caller's buffers, the bytes asked of each and their pooled copies (heap buffers only). */
    private ByteBuffer[] buffers = new ByteBuffer[1];
    private int[] lengths = new int[1];
    private ByteBuffer[] copies = new ByteBuffer[1];
    private int count;

    Request(AsyncChannel channel, boolean isRead) {
        this.channel = channel;
        this.isRead = isRead;
        this.iocb = new Iocb(1);
    }

    Iocb iocb() {
        return iocb;
    }

    int count() {
        return count;
    }

    /**
     * Describes {@code one}, or {@code many} when {@code one} is null, in the
     * control block and returns the number of bytes asked for. Empty buffers
     * are left out; a heap buffer moves through a pooled copy, at most one pool
     * buffer's worth.
     */
    long load(ByteBuffer one, ByteBuffer[] many, BufferPool pool) {
        int n = one != null ? 1 : many.length;
        if (buffers.length < n) {
            buffers = new ByteBuffer[n];
            lengths = new int[n];
            copies = new ByteBuffer[n];
        }
        if (iocb.capacity() < n) {
            iocb.close();
            iocb = new Iocb(Math.max(n, 2 * iocb.capacity()));
        }
        long total = 0;
        count = 0;
        for (int i = 0; i < n && total < Integer.MAX_VALUE; i++) {
            ByteBuffer b = one != null ? one : many[i];
            int length = (int) Math.min(b.remaining(), Integer.MAX_VALUE - total);
            if (length == 0) {
                continue;
            }
            long address;
            ByteBuffer copy = null;
            if (b.isDirect()) {
                address = Natives.address(b, b.position());
            } else {
                copy = pool.acquire();
                length = Math.min(length, copy.capacity());
                if (!isRead) {
                    copy.put(0, b, b.position(), length);
                }
                address = Natives.address(copy, 0);
            }
            buffers[count] = b;
            lengths[count] = length;
            copies[count] = copy;
            iocb.buffer(count, address, length);
            count++;
            total += length;
        }
        return total;
    }

    /** Describes one pool buffer for a late-bound read; the library may drop its address when it parks. */
    void loadPooled(ByteBuffer b) {
        buffers[0] = b;
        lengths[0] = b.capacity();
        copies[0] = null;
        count = 1;
        iocb.buffer(0, Natives.address(b, 0), b.capacity());
    }

    /**
     * Describes the one buffer of a readiness wait: one byte for a listener's
     * read, which a listening socket never fills, none for a connecting
     * socket's write. The address is the control block's own memory, which
     * neither transfer touches, and settling has nothing to apply.
     */
    void loadProbe() {
        buffers[0] = null;
        lengths[0] = 0;
        copies[0] = null;
        count = 1;
        iocb.buffer(0, iocb.address(), isRead ? 1 : 0);
    }

    /** The pool buffer of a late-bound read, which the caller takes over. */
    ByteBuffer takePooled() {
        ByteBuffer b = buffers[0];
        buffers[0] = null;
        count = 0;
        return b;
    }

    /**
     * Applies a transfer of {@code moved} bytes to the caller's buffers (their
     * positions advance; heap buffers receive what was read into their copies)
     * and releases the copies. With {@code moved} 0 nothing changes but the release.
     * Returns the fault of a buffer the caller changed while the request was
     * outstanding (its limit now below what was moved), or null; every copy is
     * released either way.
     */
    RuntimeException settle(long moved, BufferPool pool) {
        RuntimeException fault = null;
        long left = moved;
        for (int i = 0; i < count; i++) {
            int take = (int) Math.min(lengths[i], left);
            left -= take;
            if (take > 0 && fault == null) {
                fault = apply(buffers[i], copies[i], take);
            }
            if (copies[i] != null) {
                pool.release(copies[i]);
                copies[i] = null;
            }
            buffers[i] = null;
        }
        count = 0;
        return fault;
    }

    private RuntimeException apply(ByteBuffer b, ByteBuffer copy, int take) {
        try {
            if (isRead && copy != null) {
                b.put(b.position(), copy, 0, take);
            }
            b.position(b.position() + take);
            return null;
        } catch (RuntimeException e) {
            return e;
        }
    }

    /** The outcome to fill for the request finishing now; a new one only while the last is still on its way. */
    Completion completion() {
        return outcome.claim() ? outcome : new Completion();
    }

    /** Frees the direction for the next request. */
    void clear() {
        callId = 0;
        pooled = false;
        held = false;
        probe = false;
        future = null;
        handler = null;
        attachment = null;
    }

    void free() {
        iocb.close();
    }
}
