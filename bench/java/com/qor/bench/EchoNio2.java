package com.qor.bench;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.Executors;

/** Echo server on the JDK's asynchronous channels, a group of T threads. */
public final class EchoNio2 {
    private EchoNio2() {}

    /** One connection: read, write all of it, read again. */
    private static final class Conn implements CompletionHandler<Integer, Boolean> {
        final AsynchronousSocketChannel ch;
        final ByteBuffer buf = ByteBuffer.allocateDirect(Servers.BUFFER);

        Conn(AsynchronousSocketChannel ch) {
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
        AsynchronousChannelGroup group =
                AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open(group);
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(Servers.address(args), 4096);
        server.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel ch, Void v) {
                server.accept(null, this);
                try {
                    ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
                } catch (IOException e) {
                    return;
                }
                new Conn(ch).read();
            }

            @Override
            public void failed(Throwable t, Void v) {
                t.printStackTrace();
            }
        });
        Thread.currentThread().join();
    }
}
