package com.qor.bench;

import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.Arrays;

/**
 * Nanoseconds per operation of the layer's two paths over loopback TCP, 64
 * bytes, handler API, direct buffers: a write and a read the library serves
 * at once (the peer answers on the same thread in between), and a read that
 * parks and is completed by the harvester after the peer writes. Prints the
 * median and range of the repetitions.
 *   LayerMicro [--reps 7] [--ops 200000]
 */
public final class LayerMicro {
    private LayerMicro() {}

    /** Counts completions; the caller spins on the count. */
    private static final class Count implements CompletionHandler<Integer, Object> {
        volatile long done;

        @Override
        public void completed(Integer n, Object a) {
            done++;
        }

        @Override
        public void failed(Throwable t, Object a) {
            throw new IllegalStateException(t);
        }
    }

    public static void main(String[] args) throws Exception {
        int reps = Servers.intArg(args, "--reps", 7);
        int ops = Servers.intArg(args, "--ops", 200_000);
        CompletionPort port = CompletionPort.builder().harvesters(1).build().start();
        ServerSocketChannel server = ServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
        SocketChannel peer = SocketChannel.open(server.getLocalAddress());
        peer.setOption(StandardSocketOptions.TCP_NODELAY, true);
        SocketChannel accepted = server.accept();
        Servers.tune(accepted);
        AsyncChannel ch = port.register(accepted);
        ByteBuffer out = ByteBuffer.allocateDirect(64);
        ByteBuffer in = ByteBuffer.allocateDirect(64);
        ByteBuffer p = ByteBuffer.allocateDirect(64);
        Count count = new Count();
        double[] atOnce = new double[reps];
        double[] parked = new double[reps];
        for (int r = -1; r < reps; r++) {
            long t0 = System.nanoTime();
            for (int i = 0; i < ops; i++) {
                ch.write(out.clear(), null, count);
                peer.read(p.clear());
                peer.write(p.flip());
                ch.read(in.clear(), null, count);
            }
            long t1 = System.nanoTime();
            for (int i = 0; i < ops / 10; i++) {
                long seen = count.done;
                ch.read(in.clear(), null, count);
                peer.write(p.clear());
                while (count.done == seen) {
                    Thread.onSpinWait();
                }
            }
            long t2 = System.nanoTime();
            if (r >= 0) {
                atOnce[r] = (t1 - t0) / (double) ops;
                parked[r] = (t2 - t1) / (double) (ops / 10);
            }
        }
        report("write + read served at once (incl. peer read + write)", atOnce);
        report("read parked, peer write, harvested", parked);
        ch.close();
        peer.close();
        server.close();
        port.shutdown();
    }

    private static void report(String what, double[] ns) {
        double[] s = ns.clone();
        Arrays.sort(s);
        System.out.printf("%-58s median %8.0f ns  range %.0f-%.0f%n", what, s[s.length / 2], s[0], s[s.length - 1]);
    }
}
