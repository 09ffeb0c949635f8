package com.qor.bench;

import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import com.qor.io.async.Iocb;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.Arrays;

/**
 * The layer's per-request costs that differ between JDKs (sun.misc.Unsafe on
 * 17 to 21, java.lang.foreign on 22 and later), single-threaded: control-block
 * field traffic as one request makes it, and a 64-byte write and read over
 * loopback TCP that the library serves at once (buffer address, control
 * block, JNI call, inline completion). Prints the median ns per operation of
 * five rounds of about S seconds. Usage: AccessMicro [--seconds S]
 */
public final class AccessMicro {
    private AccessMicro() {}

    /** A handler that keeps nothing, so the loop allocates nothing. */
    private static final class Done implements CompletionHandler<Integer, Object> {
        int last;

        @Override
        public void completed(Integer n, Object a) {
            last = n;
        }

        @Override
        public void failed(Throwable t, Object a) {
            throw new AssertionError(t);
        }
    }

    interface Op {
        long run(long n) throws Exception;
    }

    public static void main(String[] args) throws Exception {
        double seconds = Servers.intArg(args, "--seconds", 1);
        try (Iocb iocb = new Iocb(1)) {
            ByteBuffer b = ByteBuffer.allocateDirect(64);
            report("iocb fields of one request", seconds, n -> {
                long sum = 0;
                for (long i = 0; i < n; i++) {
                    iocb.reset().channel(i).callId(i).buffer(0, 4096 + i, 64);
                    sum += iocb.bytes() + iocb.errorCode() + iocb.bufferLength(0);
                }
                return sum;
            });
        }
        try (CompletionPort port = CompletionPort.builder().harvesters(1).build().start();
                ServerSocketChannel server = ServerSocketChannel.open()
                        .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            SocketChannel c = SocketChannel.open(server.getLocalAddress());
            AsyncChannel w = port.register(c);
            AsyncChannel r = port.register(server.accept());
            ByteBuffer out = ByteBuffer.allocateDirect(64);
            ByteBuffer in = ByteBuffer.allocateDirect(64);
            Done done = new Done();
            report("64-byte write and read served at once", seconds, n -> {
                for (long i = 0; i < n; i++) {
                    out.clear();
                    w.write(out, null, done);
                    in.clear();
                    while (in.hasRemaining()) {
                        r.read(in, null, done);
                    }
                }
                return done.last;
            });
        }
    }

    private static void report(String name, double seconds, Op op) throws Exception {
        long n = 1000;
        long sink = 0;
        // Warm up and size a round to about the given time.
        for (long t = 0; t < 500_000_000L; n *= 2) {
            long t0 = System.nanoTime();
            sink += op.run(n);
            t = System.nanoTime() - t0;
        }
        n = (long) (n / 2 * seconds * 2);
        double[] ns = new double[5];
        for (int k = 0; k < ns.length; k++) {
            long t0 = System.nanoTime();
            sink += op.run(n);
            ns[k] = (double) (System.nanoTime() - t0) / n;
        }
        Arrays.sort(ns);
        System.out.printf("%-40s %8.1f ns/op (JDK %d, rounds %.1f..%.1f)%s%n", name, ns[2],
                Runtime.version().feature(), ns[0], ns[4], sink == 42 ? " " : "");
    }
}
