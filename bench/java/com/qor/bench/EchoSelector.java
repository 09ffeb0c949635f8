package com.qor.bench;

import java.io.IOException;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.Iterator;
import java.util.concurrent.ConcurrentLinkedQueue;

/** Echo server on the JDK's Selector: T selector threads, an acceptor hands out connections. */
public final class EchoSelector {
    private EchoSelector() {}

    private static final class Loop implements Runnable {
        final Selector selector;
        final ConcurrentLinkedQueue<SocketChannel> incoming = new ConcurrentLinkedQueue<>();

        Loop() throws IOException {
            selector = Selector.open();
        }

        void add(SocketChannel ch) {
            incoming.add(ch);
            selector.wakeup();
        }

        @Override
        public void run() {
            try {
                for (;;) {
                    selector.select();
                    for (SocketChannel ch; (ch = incoming.poll()) != null; ) {
                        ch.configureBlocking(false);
                        ch.register(selector, SelectionKey.OP_READ, ByteBuffer.allocateDirect(Servers.BUFFER));
                    }
                    Iterator<SelectionKey> it = selector.selectedKeys().iterator();
                    while (it.hasNext()) {
                        SelectionKey key = it.next();
                        it.remove();
                        handle(key);
                    }
                }
            } catch (IOException e) {
                e.printStackTrace();
            }
        }

        private static void handle(SelectionKey key) {
            SocketChannel ch = (SocketChannel) key.channel();
            ByteBuffer buf = (ByteBuffer) key.attachment();
            try {
                if (key.isReadable()) {
                    buf.clear();
                    if (ch.read(buf) < 0) {
                        ch.close();
                        return;
                    }
                    buf.flip();
                }
                ch.write(buf);
                // Stop reading while an echo is still going out.
                int want = buf.hasRemaining() ? SelectionKey.OP_WRITE : SelectionKey.OP_READ;
                if (key.interestOps() != want) {
                    key.interestOps(want);
                }
            } catch (IOException e) {
                try {
                    ch.close();
                } catch (IOException ignored) {
                    // closing anyway
                }
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int threads = Servers.intArg(args, "--threads", 1);
        Loop[] loops = new Loop[threads];
        for (int i = 0; i < threads; i++) {
            loops[i] = new Loop();
            Thread t = new Thread(loops[i], "selector-" + i);
            t.start();
        }
        ServerSocketChannel server = ServerSocketChannel.open();
        server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
        server.bind(Servers.address(args), 4096);
        for (int next = 0;; next++) {
            SocketChannel ch = server.accept();
            Servers.tune(ch);
            loops[next % threads].add(ch);
        }
    }
}
