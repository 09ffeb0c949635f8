package com.qor.io.async;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Wakes the harvesters of one native port: the source of a pipe is
 * registered on the port with a read parked on it, so one byte written to the
 * sink makes a waiting harvester return from its wait with that read's
 * completion. The library retries an interrupted wait with its full time-out,
 * so this is the only way to end a wait that signals keep alive.
 */
final class Waker {
    /** Call id of the parked read; channels' ids start at 1, so no channel uses it. */
    private static final long CALL_ID = 1;
    private static final int DRAIN_BYTES = 64;

    private final Pipe pipe;
    private final long handle;
    private final Iocb block = new Iocb(1);
    /** Where the parked read puts the wake-up bytes; referenced for as long as the read may land. */
    private final ByteBuffer drain = ByteBuffer.allocateDirect(DRAIN_BYTES);
    private final ByteBuffer one = ByteBuffer.allocateDirect(1);
    /** True from a wake-up's decision to write until a harvester has taken a byte. */
    private final AtomicBoolean pending = new AtomicBoolean();

    Waker(long port) throws AsyncException, IOException {
        pipe = Pipe.open();
        long h = 0;
        try {
            pipe.sink().configureBlocking(false);
            h = AsyncLibrary.aio_prepare2(Natives.descriptor(pipe.source()), port);
            handle = h;
            park();
        } catch (Exception e) {
            if (h != 0) {
                AsyncLibrary.aio_dispose(h);
            }
            closePipe();
            block.close();
            if (e instanceof IOException) {
                throw (IOException) e;
            }
            throw AsyncChannel.asAsync(e);
        }
    }

    /** The native channel of the pipe's source, which marks this waker's completions. */
    long handle() {
        return handle;
    }

    /**
     * Makes one harvester of the port return from its wait soon. Writes at
     * most one byte while no harvester has taken the last one, so callers in
     * a burst cost one system call between them. Any thread.
     */
    void wake() {
        if (!pending.compareAndSet(false, true)) {
            return;
        }
        try {
            synchronized (one) {
                one.clear();
                pipe.sink().write(one);
            }
        } catch (IOException e) {
            // Closed at shut-down, when no harvester is left to wake.
            pending.set(false);
        }
    }

    /**
     * A harvester received the parked read's completion: parks the next read.
     * Only the harvester holding that completion calls this, so one thread at
     * a time submits on the block.
     */
    void woken(long errorCode) throws AsyncException {
        if (errorCode == 0) {
            park();
        }
    }

    /**
     * Parks a read on the source. A read that completes at once took bytes
     * written since, so this thread, awake anyway, stands for those wake-ups;
     * it clears the flag before every try, so a byte is on its way whenever
     * the flag is set.
     */
    private void park() throws AsyncException {
        while (true) {
            pending.set(false);
            block.channel(handle).callId(CALL_ID).errorCode(0).bytes(0)
                    .buffer(0, Natives.address(drain, 0), DRAIN_BYTES);
            int parked;
            try {
                parked = AsyncLibrary.aio_multiIO3(block.address(), 0, 1, 1, false, true, false);
            } catch (Exception e) {
                throw AsyncChannel.asAsync(e);
            }
            if (parked == 1 || block.errorCode() != 0 || block.bytes() == 0) {
                return;
            }
        }
    }

    /** Leaves the port and closes the pipe; run once no harvester waits on the port. */
    void close() {
        AsyncLibrary.aio_cancel2(handle, CALL_ID);
        AsyncLibrary.aio_dispose(handle);
        closePipe();
        block.close();
    }

    private void closePipe() {
        try {
            pipe.sink().close();
        } catch (IOException ignored) {
            // Nothing was written that anyone still reads.
        }
        try {
            pipe.source().close();
        } catch (IOException ignored) {
            // The descriptor is gone either way.
        }
    }
}
