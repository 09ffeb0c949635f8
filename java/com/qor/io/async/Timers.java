// Timers.java: the one thread of the layer that fires the time-outs of parked requests.
package com.qor.io.async;

import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;

/**
 * One daemon thread shared by every port fires the time-outs. It only hands
 * the withdrawal to the port's harvesters, so handlers never run on it, and
 * only requests that parked arm a timer: one served at once never comes here.
 */
final class Timers {
    private static final ScheduledThreadPoolExecutor TIMER = timer();

    private Timers() {}

    private static ScheduledThreadPoolExecutor timer() {
        ScheduledThreadPoolExecutor t = new ScheduledThreadPoolExecutor(1, r -> {
            Thread th = new Thread(r, "qorasync-timeouts");
            th.setDaemon(true);
            return th;
        });
        // Timers of requests that completed first are dropped at once, not when they would have fired.
        t.setRemoveOnCancelPolicy(true);
        return t;
    }

    static ScheduledFuture<?> schedule(Runnable task, long nanos) {
        return TIMER.schedule(task, nanos, TimeUnit.NANOSECONDS);
    }
}
