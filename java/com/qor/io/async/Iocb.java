package com.qor.io.async;

/**
 * An I/O control block in native memory: six 64-bit fields followed by
 * (address, length) pairs, one per buffer. Request blocks go to
 * {@link AsyncLibrary#aio_multiIO3}, completion blocks to
 * {@link AsyncLibrary#aio_getioev3}. Not thread-safe; free it exactly once.
 */
public final class Iocb implements AutoCloseable {
    public static final int CHANNEL = 0;
    public static final int CALL_ID = 8;
    public static final int ERROR_CODE = 16;
    public static final int BYTES = 24;
    public static final int JIT_BUFFER_USED = 32;
    public static final int COMPLETE = 40;
    public static final int BUFFERS = 48;
    public static final int BUFFER_SIZE = 16;

    private final int capacity;
    private long address;

    /** Allocates a zeroed block with room for {@code buffers} entries (at least one). */
    public Iocb(int buffers) {
        this.capacity = Math.max(1, buffers);
        address = NativeAccess.allocate(sizeFor(capacity));
    }

    /** Bytes a block with {@code buffers} entries occupies. */
    public static long sizeFor(int buffers) {
        return BUFFERS + (long) BUFFER_SIZE * buffers;
    }

    public long address() {
        return live();
    }

    public int capacity() {
        return capacity;
    }

    public long channel() { return get(CHANNEL); }
    public long callId() { return get(CALL_ID); }
    public long errorCode() { return get(ERROR_CODE); }
    public long bytes() { return get(BYTES); }
    public boolean jitBufferUsed() { return get(JIT_BUFFER_USED) != 0; }
    public boolean complete() { return get(COMPLETE) != 0; }

    public Iocb channel(long v) { return put(CHANNEL, v); }
    public Iocb callId(long v) { return put(CALL_ID, v); }
    public Iocb errorCode(long v) { return put(ERROR_CODE, v); }
    public Iocb bytes(long v) { return put(BYTES, v); }
    public Iocb jitBufferUsed(long v) { return put(JIT_BUFFER_USED, v); }
    public Iocb complete(long v) { return put(COMPLETE, v); }

    public long bufferAddress(int i) { return get(bufferOffset(i)); }
    public long bufferLength(int i) { return get(bufferOffset(i) + 8); }

    /** Sets buffer entry {@code i} to a native address and a length. */
    public Iocb buffer(int i, long bufferAddress, long length) {
        put(bufferOffset(i), bufferAddress);
        return put(bufferOffset(i) + 8, length);
    }

    /** Clears the six header fields, leaving the buffer entries. */
    public Iocb reset() {
        long a = live();
        for (int offset = 0; offset < BUFFERS; offset += 8) {
            NativeAccess.putLong(a + offset, 0);
        }
        return this;
    }

    public long get(int offset) {
        check(offset);
        return NativeAccess.getLong(live() + offset);
    }

    public Iocb put(int offset, long value) {
        check(offset);
        NativeAccess.putLong(live() + offset, value);
        return this;
    }

    @Override
    public void close() {
        if (address != 0) {
            NativeAccess.free(address);
            address = 0;
        }
    }

    private int bufferOffset(int i) {
        if (i < 0 || i >= capacity) {
            throw new IndexOutOfBoundsException("buffer " + i + " of " + capacity);
        }
        return BUFFERS + BUFFER_SIZE * i;
    }

    private void check(int offset) {
        if (offset < 0 || offset + 8 > sizeFor(capacity) || (offset & 7) != 0) {
            throw new IndexOutOfBoundsException("offset " + offset);
        }
    }

    private long live() {
        if (address == 0) {
            throw new IllegalStateException("control block freed");
        }
        return address;
    }
}
