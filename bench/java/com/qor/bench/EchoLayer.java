package com.qor.bench;

import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/** Echo server on the Java layer: a CompletionPort of T harvesters, a port each. */
public final class EchoLayer {
    private EchoLayer() {}

    /** One connection: read, write all of it, read again. */
    private static final class Conn implements CompletionHandler<Integer, Boolean> {
        final AsyncChannel ch;
        final ByteBuffer buf = ByteBuffer.allocateDirect(Servers.BUFFER);

        Conn(AsyncChannel ch) {
            this.ch = ch;
        }

        void read() {
            buf.clear();
            ch.read(buf, Boolean.TRUE, this);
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
            ch.write(buf, Boolean.FALSE, this);
        }

        @Override
        public void failed(Throwable t, Boolean reading) {
            try {
                ch.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        CompletionPort port = CompletionPort.builder().harvesters(threads).build().start();
        ServerSocketChannel server = ServerSocketChannel.open();
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(Servers.address(args), 4096);
        for (;;) {
            SocketChannel socket = server.accept();
            Servers.tune(socket);
            new Conn(port.register(socket)).read();
        }
    }
}
