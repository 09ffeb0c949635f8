import com.qor.io.async.AsyncChannel;
import com.qor.io.async.AsyncLibrary;
import com.qor.io.async.CompletionPort;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * A program on the layer as a user writes it: echoes "ping" through a
 * completion port (two ports one after the other), then prints where the
 * library was mapped from, the layer's module and the version on stdout.
 */
public final class Probe {
    public static void main(String[] args) throws Exception {
        for (int i = 0; i < 2; i++) {
            echo();
        }
        String mapped = Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .filter(l -> l.contains("libqorasync")).findFirst().orElse("none");
        System.out.println("library=" + mapped.substring(mapped.indexOf('/') < 0 ? 0 : mapped.indexOf('/')));
        System.out.println("module=" + CompletionPort.class.getModule().getName());
        System.out.println("version=" + AsyncLibrary.VERSION);
    }

    private static void echo() throws Exception {
        try (CompletionPort port = CompletionPort.builder().harvesters(1).build().start();
                ServerSocketChannel server = ServerSocketChannel.open()
                        .bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0))) {
            // A socket of the layer's own, so no JDK channel's descriptor is read.
            AsyncChannel ch = port.connect(server.getLocalAddress());
            SocketChannel peer = server.accept();
            var read = ch.readPooled();
            peer.write(ByteBuffer.wrap("ping".getBytes()));
            ByteBuffer got = read.get(20, TimeUnit.SECONDS);
            int n = ch.write(got).get(20, TimeUnit.SECONDS);
            ch.release(got);
            ByteBuffer back = ByteBuffer.allocate(4);
            while (back.hasRemaining()) {
                peer.read(back);
            }
            peer.close();
            if (n != 4 || !new String(back.array()).equals("ping")) {
                throw new AssertionError("echoed " + n + " bytes: " + new String(back.array()));
            }
        }
    }
}
