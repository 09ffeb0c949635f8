package com.qor.bench;

import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.net.StandardSocketOptions;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * Echo server on the Java layer: a CompletionPort of T harvesters, a port
 * each. {@code --hold false} builds it without held requests, as the
 * provider's groups are, so that the two differ only by the provider.
 */
public final class EchoLayer {
    private EchoLayer() {}

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        boolean hold = Boolean.parseBoolean(Servers.arg(args, "--hold", "true"));
        CompletionPort port = CompletionPort.builder().harvesters(threads).holdRequests(hold).build().start();
        ServerSocketChannel server = ServerSocketChannel.open();
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(Servers.address(args), 4096);
        for (;;) {
            SocketChannel socket = server.accept();
            Servers.tune(socket);
            AsyncChannel ch = port.register(socket);
            new EchoConnection(ch::read, ch::write, ch).read();
        }
    }
}
