// Endpoint.java: the native channel that the two directions of a channel share, under one lock.
package com.qor.io.async;

/**
 * What the read and the write of one channel share: the native channel, the
 * lock that orders every native call on it against its disposal, whether it
 * is closed, and the sequence its call ids count on. The port's table holds
 * endpoints by id, and its harvesters hand each completion to its endpoint.
 */
final class Endpoint {
    final int id;
    final long handle;
    /** Guards the fields below and those of both directions. */
    final Object lock = new Object();
    boolean closed;
    /** The sequence number of the last call id given out. */
    int sequence;
    /** Requests served at once, parked and cancelled, time-outs armed and fired; written under the lock. */
    final Counters counts = new Counters(Counters.CHANNEL_COUNTS);
    final Transfer reader;
    final Transfer writer;
    /** The channel users see, for the port's list of its channels. */
    final Object face;

    Endpoint(int id, long handle, int sequence, Object face, Deliveries deliveries, BufferPool pool) {
        this.id = id;
        this.handle = handle;
        this.sequence = sequence;
        this.face = face;
        this.reader = new Transfer(this, true, deliveries, pool);
        this.writer = new Transfer(this, false, deliveries, pool);
    }

    /** {@return a call id no other request of this channel has had, never 0}; under the lock */
    long nextCallId() {
        sequence = ChannelTable.nextSequence(sequence);
        return ChannelTable.callId(id, sequence);
    }

    /**
     * A completion from a harvester, handed to the direction whose request it
     * names. Returns whether the harvester's pool buffer {@code landed} was
     * taken over.
     */
    boolean complete(long callId, long errorCode, long bytes, java.nio.ByteBuffer landed) {
        Transfer t;
        synchronized (lock) {
            t = reader.owns(callId) ? reader : writer.owns(callId) ? writer : null;
        }
        // Checked again under the lock there: a stale completion is dropped.
        return t != null && t.complete(callId, errorCode, bytes, landed);
    }
}
