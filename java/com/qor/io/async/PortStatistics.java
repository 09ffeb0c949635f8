package com.qor.io.async;

import java.util.Arrays;

/**
 * What a {@link CompletionPort} has done since it was built, as counted at
 * the moment {@link CompletionPort#statistics()} was called. Each count is
 * kept by the one thread that makes the event (a harvester, or whoever holds
 * the channel's lock), so the snapshot is not taken at one instant: a count may
 * be a few events behind the others. Counts of closed channels stay in.
 * Immutable and thread-safe.
 */
public final class PortStatistics {
    private final long completedAtOnce;
    private final long parked;
    private final long cancels;
    private final long timersArmed;
    private final long timeouts;
    private final long completions;
    private final long waits;
    private final long held;
    private final long[] batchSizes;

    PortStatistics(long completedAtOnce, long parked, long cancels, long timersArmed, long timeouts,
            long completions, long waits, long held, long[] batchSizes) {
        this.completedAtOnce = completedAtOnce;
        this.parked = parked;
        this.cancels = cancels;
        this.timersArmed = timersArmed;
        this.timeouts = timeouts;
        this.completions = completions;
        this.waits = waits;
        this.held = held;
        this.batchSizes = batchSizes;
    }

    /** {@return requests the library served before the call that made them returned (failed ones included)} */
    public long completedAtOnce() {
        return completedAtOnce;
    }

    /** {@return requests the library parked, to be completed by a harvester} */
    public long parked() {
        return parked;
    }

    /** {@return requests withdrawn by a cancel (held or parked ones)} */
    public long cancels() {
        return cancels;
    }

    /**
     * Time-outs armed: one for each request with a time-out that parked. A
     * request with a time-out that the library served at once arms none.
     *
     * @return the count
     */
    public long timersArmed() {
        return timersArmed;
    }

    /** {@return requests withdrawn by their time-out, which then transferred nothing} */
    public long timeouts() {
        return timeouts;
    }

    /** {@return completions the harvesters took from their waits, stale ones included} */
    public long completions() {
        return completions;
    }

    /** {@return waits the harvesters made} */
    public long waits() {
        return waits;
    }

    /** {@return waits that returned no completion (time-outs)} */
    public long emptyWaits() {
        return batchSizes[0];
    }

    /**
     * Requests made on a harvester while it delivered a batch, and so held and
     * submitted after the batch.
     *
     * @return the count
     */
    public long held() {
        return held;
    }

    /** {@return the most completions one wait can return} */
    public int maxBatchSize() {
        return batchSizes.length - 1;
    }

    /**
     * Waits that returned exactly {@code size} completions, 0 to {@link #maxBatchSize()}.
     *
     * @param size a batch size
     * @return the number of such waits
     */
    public long batches(int size) {
        return size >= 0 && size < batchSizes.length ? batchSizes[size] : 0;
    }

    /** {@return the distribution of batch sizes: element {@code n} counts the waits that returned {@code n}} */
    public long[] batchSizes() {
        return batchSizes.clone();
    }

    @Override
    public String toString() {
        return "PortStatistics[completedAtOnce=" + completedAtOnce + ", parked=" + parked
                + ", cancels=" + cancels + ", timersArmed=" + timersArmed + ", timeouts=" + timeouts
                + ", completions=" + completions + ", waits=" + waits
                + ", emptyWaits=" + emptyWaits() + ", held=" + held
                + ", batchSizes=" + Arrays.toString(batchSizes) + "]";
    }
}
