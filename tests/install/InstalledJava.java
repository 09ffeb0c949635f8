import com.qor.io.async.AsyncChannel;
import com.qor.io.async.CompletionPort;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.concurrent.TimeUnit;

/** Run from an installed tree: one late-bound read and one write through the layer. */
public final class InstalledJava {
    public static void main(String[] args) throws Exception {
        try (CompletionPort port = CompletionPort.builder().harvesters(1).build().start();
                ServerSocketChannel server = ServerSocketChannel.open()
                        .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
                SocketChannel peer = SocketChannel.open(server.getLocalAddress())) {
            AsyncChannel ch = port.register(server.accept());
            var read = ch.readPooled();
            peer.write(ByteBuffer.wrap("ping".getBytes()));
            ByteBuffer got = read.get(20, TimeUnit.SECONDS);
            int n = ch.write(got).get(20, TimeUnit.SECONDS);
            ch.release(got);
            ByteBuffer back = ByteBuffer.allocate(4);
            while (back.hasRemaining()) {
                peer.read(back);
            }
            if (n != 4 || !new String(back.array()).equals("ping")) {
                throw new AssertionError("echoed " + n + " bytes: " + new String(back.array()));
            }
        }
        System.out.println("installed jar and library: ping echoed");
    }
}
