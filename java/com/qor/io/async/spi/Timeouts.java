// The one timer thread of the provider, for operations with a time-out.
package com.qor.io.async.spi;

import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * One daemon thread shared by every group fires the time-outs; it only
 * withdraws the timed-out request, and handlers run on the group's threads.
 * Operations without a time-out never come here.
 */
final class Timeouts {
    private static final ScheduledThreadPoolExecutor TIMER = timer();

    private Timeouts() {}

    private static ScheduledThreadPoolExecutor timer() {
        ScheduledThreadPoolExecutor t = new ScheduledThreadPoolExecutor(1, r -> {
            Thread th = new Thread(r, "qorasync-timeouts");
            th.setDaemon(true);
            return th;
        });
        // Timers of operations that completed first are dropped at once, not when they would have fired.
        t.setRemoveOnCancelPolicy(true);
        return t;
    }

    static ScheduledFuture<?> schedule(Runnable task, long timeout, TimeUnit unit) {
        return TIMER.schedule(task, timeout, unit);
    }
}
