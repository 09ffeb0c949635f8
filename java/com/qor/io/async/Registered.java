package com.qor.io.async;

import java.util.BitSet;

/**
 * The descriptors registered with any completion port of this process. A
 * descriptor may have one registration at a time: a second one, on the same
 * port or another, would split its events between two records, so one of its
 * requests would wait forever and its disposal would undo the other's.
 */
final class Registered {
    private static final BitSet DESCRIPTORS = new BitSet();

    private Registered() {}

    /** Marks {@code fd} registered; false when it already is. */
    static synchronized boolean claim(int fd) {
        if (DESCRIPTORS.get(fd)) {
            return false;
        }
        DESCRIPTORS.set(fd);
        return true;
    }

    /** Called once its channel has left the library and before the descriptor may be closed. */
    static synchronized void release(int fd) {
        DESCRIPTORS.clear(fd);
    }
}
