import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousServerSocketChannel;
import java.nio.channels.AsynchronousSocketChannel;
import java.nio.channels.spi.AsynchronousChannelProvider;
import java.util.concurrent.TimeUnit;

/**
 * A plain NIO.2 program, as one switched to this library's provider by the
 * system property java.nio.channels.spi.AsynchronousChannelProvider: echoes
 * "ping" once and prints the provider it ran on.
 */
public final class Nio2Probe {
    public static void main(String[] args) throws Exception {
        try (AsynchronousServerSocketChannel server = AsynchronousServerSocketChannel.open()
                .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                AsynchronousSocketChannel client = AsynchronousSocketChannel.open()) {
            var accepted = server.accept();
            client.connect(server.getLocalAddress()).get(20, TimeUnit.SECONDS);
            try (AsynchronousSocketChannel peer = accepted.get(20, TimeUnit.SECONDS)) {
                client.write(ByteBuffer.wrap("ping".getBytes())).get(20, TimeUnit.SECONDS);
                ByteBuffer got = ByteBuffer.allocateDirect(4);
                while (got.hasRemaining() && peer.read(got).get(20, TimeUnit.SECONDS) > 0) {
                    // until all four bytes are in
                }
                peer.write(got.flip()).get(20, TimeUnit.SECONDS);
                ByteBuffer back = ByteBuffer.allocate(4);
                while (back.hasRemaining() && client.read(back).get(20, TimeUnit.SECONDS) > 0) {
                    // until the echo is in
                }
                if (!new String(back.array()).equals("ping")) {
                    throw new AssertionError("echoed " + new String(back.array()));
                }
            }
        }
        System.out.println("provider=" + AsynchronousChannelProvider.provider().getClass().getName());
        System.out.println("version=" + com.qor.io.async.AsyncLibrary.VERSION);
    }
}
