package com.qor.bench;

import java.io.IOException;
import java.net.StandardSocketOptions;

/** Echo server on the JDK's asynchronous channels, a group of T threads. */
public final class EchoNio2 {
    private EchoNio2() {}

    public static void main(String[] args) throws Exception {
        Servers.serveNio2(args, ch -> {
            try {
                ch.setOption(StandardSocketOptions.TCP_NODELAY, true);
            } catch (IOException e) {
                return;
            }
            new EchoConnection(ch::read, ch::write, ch).read();
        });
        Thread.currentThread().join();
    }
}
