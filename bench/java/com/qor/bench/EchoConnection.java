package com.qor.bench;

import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;

/**
 * One connection of the handler-driven echo servers (the layer's and
 * NIO.2's): read, write all of it, read again, close on the end of stream or
 * a failure. The channel's own read, write and close come in as method
 * references, so both servers run this one loop.
 */
final class EchoConnection implements CompletionHandler<Integer, Boolean> {
    /** A channel's handler-style read or write: {@code ch::read}, {@code ch::write}. */
    interface Transfer {
        void start(ByteBuffer b, Boolean reading, EchoConnection handler);
    }

    private final ByteBuffer buf = ByteBuffer.allocateDirect(Servers.BUFFER);
    private final Transfer reader;
    private final Transfer writer;
    private final AutoCloseable channel;

    EchoConnection(Transfer reader, Transfer writer, AutoCloseable channel) {
        this.reader = reader;
        this.writer = writer;
        this.channel = channel;
    }

    void read() {
        buf.clear();
        reader.start(buf, Boolean.TRUE, this);
    }

    @Override
    public void completed(Integer n, Boolean reading) {
        if (reading) {
            if (n < 0) {
                failed(null, reading);
                return;
            }
            buf.flip();
        } else if (!buf.hasRemaining()) {
            read();
            return;
        }
        writer.start(buf, Boolean.FALSE, this);
    }

    @Override
    public void failed(Throwable t, Boolean reading) {
        try {
            channel.close();
        } catch (Exception ignored) {
            // closing anyway
        }
    }
}
