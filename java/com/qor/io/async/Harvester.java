package com.qor.io.async;

import java.nio.ByteBuffer;

/**
 * A thread that harvests one native port: it waits in {@code aio_getioev3}
 * with a finite time-out, so that it sees its stop flag, and hands every
 * completion to its channel. Its completion blocks are reused for every wait.
 */
final class Harvester extends Thread {
    private final CompletionPort owner;
    private final long port;
    private final int timeoutMillis;
    private final BufferPool pool;
    private final Iocb[] blocks;
    private final long[] addresses;
    /** The pool buffer in each block's first entry, where a late-bound read lands. */
    private final ByteBuffer[] landing;
    /** Requests made on this thread while it delivers a batch, in the order they were made. */
    private Request[] held = new Request[64];
    private long[] heldIds = new long[64];
    private int heldCount;
    private volatile boolean stop;
    private volatile AsyncException failure;

    Harvester(CompletionPort owner, long port, int slots, int timeoutMillis, String name) {
        super(name);
        setDaemon(true);
        this.owner = owner;
        this.port = port;
        this.timeoutMillis = timeoutMillis;
        this.pool = owner.bufferPool();
        this.blocks = new Iocb[slots];
        this.addresses = new long[slots];
        this.landing = new ByteBuffer[slots];
        for (int k = 0; k < slots; k++) {
            blocks[k] = new Iocb(1);
            addresses[k] = blocks[k].address();
        }
    }

    /** Asks the loop to end after its current wait; {@link #join()} then waits for it. */
    void requestStop() {
        stop = true;
    }

    /** The failure of the wait that ended the loop early, if any. */
    AsyncException failure() {
        return failure;
    }

    /**
     * Rounds of held requests a batch submits: what the deliveries of the last
     * round ask for goes to the library at once, so a connection whose reads
     * are always served at once does not keep the harvester from its port.
     */
    static final int HOLD_ROUNDS = 8;

    @Override
    public void run() {
        Completion.Context context = Completion.context();
        try {
            while (!stop) {
                refill();
                int n;
                try {
                    n = AsyncLibrary.aio_getioev3(addresses, addresses.length, timeoutMillis, port);
                } catch (Exception e) {
                    failure = AsyncChannel.asAsync(e);
                    owner.harvesterFailed(this, failure);
                    return;
                }
                context.holder = this;
                for (int k = 0; k < n; k++) {
                    try {
                        dispatch(k);
                    } catch (Throwable t) {
                        // Whatever one completion meets, the others of the batch and of the port go on.
                        AsyncChannel.report(t);
                    }
                }
                submitHeld(context);
            }
        } finally {
            context.holder = null;
            freeBlocks();
        }
    }

    /** Called by a channel, under its lock, for a request made on this thread during a batch. */
    void hold(Request r, long callId) {
        if (heldCount == held.length) {
            held = java.util.Arrays.copyOf(held, 2 * heldCount);
            heldIds = java.util.Arrays.copyOf(heldIds, 2 * heldCount);
        }
        held[heldCount] = r;
        heldIds[heldCount] = callId;
        heldCount++;
    }

    /**
     * Submits the requests the batch's deliveries made, round by round: those
     * made while a round is submitted wait for the next one; in the last round
     * holding ends, so nothing stays held when this returns.
     */
    private void submitHeld(Completion.Context context) {
        int start = 0;
        for (int round = 1; start < heldCount; round++) {
            int end = heldCount;
            if (round == HOLD_ROUNDS) {
                context.holder = null;
            }
            for (int i = start; i < end; i++) {
                Request r = held[i];
                held[i] = null;
                try {
                    r.channel.submitHeld(r, heldIds[i]);
                } catch (Throwable t) {
                    AsyncChannel.report(t);
                }
            }
            start = end;
        }
        heldCount = 0;
        context.holder = null;
    }

    /** Releases the blocks and their landing buffers; run by the loop's end, or for a thread never started. */
    void freeBlocks() {
        for (int k = 0; k < blocks.length; k++) {
            pool.release(landing[k]);
            landing[k] = null;
            blocks[k].close();
        }
    }

    /** Every block has its own landing buffer before the wait: any of them may take a late-bound read. */
    private void refill() {
        for (int k = 0; k < blocks.length; k++) {
            if (landing[k] == null) {
                landing[k] = pool.acquire();
                blocks[k].buffer(0, Natives.address(landing[k], 0), pool.bufferSize());
            }
        }
    }

    private void dispatch(int k) {
        Iocb block = blocks[k];
        long callId = block.callId();
        AsyncChannel ch = owner.channel((int) (callId >>> 32));
        if (ch == null || ch.handle != block.channel()) {
            return; // a channel closed since the harvest filled the block
        }
        ByteBuffer landed = block.jitBufferUsed() ? landing[k] : null;
        if (ch.complete(callId, block.errorCode(), block.bytes(), landed)) {
            landing[k] = null;
        }
    }
}
