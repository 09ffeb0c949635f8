package com.qor.bench;

import java.io.IOException;
import java.lang.reflect.Method;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.channels.AsynchronousChannelGroup;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.CompletionHandler;
import java.nio.channels.SocketChannel;
import java.util.concurrent.Executors;
import java.util.function.Consumer;

/** What the echo servers share: arguments, the listening address, descriptors. */
final class Servers {
    /** Per-connection buffer; the C++ servers use the same size. */
    static final int BUFFER = 64 * 1024;


    private Servers() {}

    /** Value of {@code --name} in args, else the default. */
    static int intArg(String[] args, String name, int dflt) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(name)) {
                return Integer.parseInt(args[i + 1]);
            }
        }
        return dflt;
    }

    static String arg(String[] args, String name, String dflt) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(name)) {
                return args[i + 1];
            }
        }
        return dflt;
    }

    static InetSocketAddress address(String[] args) {
        return new InetSocketAddress("127.0.0.1", intArg(args, "--port", 7000));
    }

    /**
     * A NIO.2 listener on a fixed group of {@code --threads} threads that
     * gives every accepted connection to {@code accepted}, after asking for
     * the next one; an accept failure is printed and ends accepting.
     */
    static void serveNio2(String[] args, Consumer<AsynchronousSocketChannel> accepted) throws IOException {
        int threads = intArg(args, "--threads", 1);
        AsynchronousChannelGroup group =
                AsynchronousChannelGroup.withFixedThreadPool(threads, Executors.defaultThreadFactory());
        AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open(group);
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(address(args), 4096);
        server.accept(null, new CompletionHandler<AsynchronousSocketChannel, Void>() {
            @Override
            public void completed(AsynchronousSocketChannel ch, Void v) {
                server.accept(null, this);
                accepted.accept(ch);
            }

            @Override
            public void failed(Throwable t, Void v) {
                t.printStackTrace();
            }
        });
    }

    static void tune(SocketChannel ch) throws IOException {
        ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
    }

    private static Method fdVal;

    /** The descriptor of a socket channel (needs --add-opens java.base/sun.nio.ch). */
    static int fd(SocketChannel ch) {
        try {
            if (fdVal == null) {
                Class<?> sel = Class.forName("sun.nio.ch.SelChImpl");
                fdVal = sel.getMethod("getFDVal");
                fdVal.setAccessible(true);
            }
            return (Integer) fdVal.invoke(ch);
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("cannot reach the descriptor of " + ch, e);
        }
    }
}
