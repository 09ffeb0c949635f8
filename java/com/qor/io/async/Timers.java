// Timers.java: the one thread of the layer that fires the time-outs of parked requests.
package com.qor.io.async;

import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One daemon thread shared by every port fires the time-outs. It only hands
 * the withdrawal to the port's harvesters, so handlers never run on it, and
 * only requests that parked arm a timer: one served at once never comes here.
 *
 * <p>Servers give nearly every read the same time-out, and requests parked
 * with the same time-out expire in the order they parked. So each distinct
 * time-out has a lane, a first-in first-out list linked through the
 * directions' own entries: arming appends, finishing unlinks, and neither
 * allocates or sorts. The thread sleeps until the earliest head's deadline
 * and is woken only when an arming makes a deadline earlier than that. Time-
 * outs beyond the lanes' count go to a scheduled executor.
 */
final class Timers {
    /** Distinct time-outs served by lanes at once; a lane that empties takes the next new one. */
    private static final int LANES = 8;

    /** A direction's timer, reused for each of its requests; guarded by {@link #LOCK}. */
    static final class Entry {
        final Transfer owner;
        private Entry prev;
        private Entry next;
        private Lane lane;
        private long deadline;
        private long callId;
        private ScheduledFuture<?> scheduled;

        Entry(Transfer owner) {
            this.owner = owner;
        }
    }

    private static final class Lane {
        long nanos;
        Entry head;
        Entry tail;
    }

    private static final ReentrantLock LOCK = new ReentrantLock();
    private static final Condition EARLIER = LOCK.newCondition();
    private static final Lane[] LANE = new Lane[LANES];
    /** The deadline the thread sleeps until; Long.MAX_VALUE while it waits for any. Guarded by LOCK. */
    private static long wakeAt = Long.MAX_VALUE;
    private static Thread thread;
    private static ScheduledThreadPoolExecutor others;

    static {
        for (int i = 0; i < LANES; i++) {
            LANE[i] = new Lane();
        }
    }

    private Timers() {}

    /** Arms {@code e} to expire request {@code callId} of its direction in {@code nanos}. */
    static void arm(Entry e, long callId, long nanos) {
        long deadline = System.nanoTime() + nanos;
        LOCK.lock();
        try {
            Lane lane = lane(nanos);
            e.callId = callId;
            if (lane == null) {
                e.scheduled = others().schedule(() -> e.owner.expire(callId), nanos, TimeUnit.NANOSECONDS);
                return;
            }
            e.deadline = deadline;
            e.lane = lane;
            e.prev = lane.tail;
            if (lane.tail != null) {
                lane.tail.next = e;
            } else {
                lane.head = e;
            }
            lane.tail = e;
            if (wakeAt == Long.MAX_VALUE || deadline - wakeAt < 0) {
                wakeAt = deadline;
                start();
                EARLIER.signal();
            }
        } finally {
            LOCK.unlock();
        }
    }

    /** Drops the timer of {@code e}, if it is still armed. */
    static void disarm(Entry e) {
        LOCK.lock();
        try {
            if (e.lane != null) {
                unlink(e);
            } else if (e.scheduled != null) {
                e.scheduled.cancel(false);
                e.scheduled = null;
            }
        } finally {
            LOCK.unlock();
        }
    }

    /** The lane of time-out {@code nanos}: its own, else an empty one, else null. Under the lock. */
    private static Lane lane(long nanos) {
        Lane empty = null;
        for (Lane l : LANE) {
            if (l.nanos == nanos && l.head != null) {
                return l;
            }
            if (empty == null && l.head == null) {
                empty = l;
            }
        }
        if (empty != null) {
            empty.nanos = nanos;
        }
        return empty;
    }

    private static void unlink(Entry e) {
        Lane lane = e.lane;
        if (e.prev != null) {
            e.prev.next = e.next;
        } else {
            lane.head = e.next;
        }
        if (e.next != null) {
            e.next.prev = e.prev;
        } else {
            lane.tail = e.prev;
        }
        e.prev = null;
        e.next = null;
        e.lane = null;
    }

    private static void start() {
        if (thread == null) {
            thread = new Thread(Timers::run, "qorasync-timeouts");
            thread.setDaemon(true);
            thread.start();
        }
    }

    private static ScheduledThreadPoolExecutor others() {
        if (others == null) {
            others = new ScheduledThreadPoolExecutor(1, r -> {
                Thread th = new Thread(r, "qorasync-timeouts-other");
                th.setDaemon(true);
                return th;
            });
            // Timers of requests that completed first are dropped at once, not when they would have fired.
            others.setRemoveOnCancelPolicy(true);
        }
        return others;
    }

    /** The thread: fires each head whose deadline passed, outside the lock, then sleeps until the next. */
    private static void run() {
        for (;;) {
            Entry due;
            long callId;
            LOCK.lock();
            try {
                due = nextDue();
                callId = due != null ? due.callId : 0;
            } finally {
                LOCK.unlock();
            }
            if (due != null) {
                try {
                    due.owner.expire(callId);
                } catch (Throwable t) {
                    Completion.report(t);
                }
            }
        }
    }

    /** Unlinks and returns a head whose deadline passed, else sleeps until one may have. Under the lock. */
    private static Entry nextDue() {
        long now = System.nanoTime();
        long earliest = Long.MAX_VALUE;
        for (Lane l : LANE) {
            Entry h = l.head;
            if (h == null) {
                continue;
            }
            if (h.deadline - now <= 0) {
                unlink(h);
                return h;
            }
            if (earliest == Long.MAX_VALUE || h.deadline - earliest < 0) {
                earliest = h.deadline;
            }
        }
        wakeAt = earliest;
        try {
            if (earliest == Long.MAX_VALUE) {
                EARLIER.await();
            } else {
                EARLIER.awaitNanos(earliest - now);
            }
        } catch (InterruptedException e) {
            // Nothing interrupts this thread on purpose: look at the lanes again.
        }
        return null;
    }
}
