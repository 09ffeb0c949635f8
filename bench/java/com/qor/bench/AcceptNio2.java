package com.qor.bench;

import java.io.IOException;

/** Accepts on the JDK's asynchronous channels and closes each connection at once, a group of T threads. */
public final class AcceptNio2 {
    private AcceptNio2() {}

    public static void main(String[] args) throws Exception {
        Servers.serveNio2(args, ch -> {
            try {
                ch.close();
            } catch (IOException ignored) {
                // the client is gone already
            }
        });
        Thread.currentThread().join();
    }
}
