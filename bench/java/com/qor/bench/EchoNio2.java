package com.qor.bench;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.util.concurrent.TimeUnit;

/**
 * Echo server on the JDK's asynchronous channels, a group of T threads.
 * {@code --read-timeout-ms MS} gives every read that time-out, as servers
 * that close idle connections do; a read that times out closes its
 * connection.
 */
public final class EchoNio2 {
    private EchoNio2() {}

    public static void main(String[] args) throws Exception {
        long timeout = Servers.intArg(args, "--read-timeout-ms", 0);
        Servers.serveNio2(args, ch -> {
            try {
                ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
            } catch (IOException e) {
                return;
            }
            EchoConnection.Transfer reader = timeout > 0
                    ? (b, a, h) -> ch.read(b, timeout, TimeUnit.MILLISECONDS, a, h)
                    : ch::read;
            new EchoConnection(reader, ch::write, ch).read();
        });
        Thread.currentThread().join();
    }
}
