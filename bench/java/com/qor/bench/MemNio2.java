package com.qor.bench;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The JDK side of the memory run: accepts connections on an asynchronous
 * server channel and leaves a read pending on a 16 KiB direct buffer on each.
 * Driven from bench_memory through JNI.
 */
public final class MemNio2 {
    private static final List<Object> held = new ArrayList<>();
    private static final AtomicInteger pending = new AtomicInteger();

    private MemNio2() {}

    public static void start(int port, int threads) throws IOException {
        AsynchronousChannelGroup group =
                AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open(group);
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(new InetSocketAddress("127.0.0.1", port), 4096);
        held.add(server);
        CompletionHandler<Integer, Void> ignore = new CompletionHandler<>() {
            @Override
            public void completed(Integer n, Void v) {}

            @Override
            public void failed(Throwable t, Void v) {}
        };
        server.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel ch, Void v) {
                server.accept(null, this);
                ByteBuffer buf = ByteBuffer.allocateDirect(16 * 1024);
                synchronized (held) {
                    held.add(ch);
                    held.add(buf);
                }
                ch.read(buf, null, ignore);
                pending.incrementAndGet();
            }

            @Override
            public void failed(Throwable t, Void v) {
                t.printStackTrace();
            }
        });
    }

    /** Connections accepted with a read pending. */
    public static int pending() {
        return pending.get();
    }
}
