package com.qor.bench;

import java.io.IOException;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.util.concurrent.Executors;

/** Accepts on the JDK's asynchronous channels and closes each connection at once, a group of T threads. */
public final class AcceptNio2 {
    private AcceptNio2() {}

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        AsynchronousChannelGroup group =
                AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open(group);
        server.bind(Servers.address(args), 4096);
        server.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel ch, Void v) {
                server.accept(null, this);
                try {
                    ch.close();
                } catch (IOException ignored) {
                    // the client is gone already
                }
            }

            @Override
            public void failed(Throwable t, Void v) {
                t.printStackTrace();
                server.accept(null, this);
            }
        });
        Thread.currentThread().join();
    }
}
