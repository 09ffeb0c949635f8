import demo.layer.EchoServer;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** The layer's echo demo serves many connections and messages larger than a pool buffer. */
public final class EchoServerTest {
    public static void main(String[] args) throws Exception {
        Fixture.run("echo demo: 8 connections, messages of 1 byte to 100 KiB", EchoServerTest::echo);
    }

    static void echo() throws Exception {
        Fixture.warmUp();
        int sockets = Fixture.count("socket:");
        try (EchoServer server = new EchoServer(2, 0)) {
            List<SocketChannel> clients = new ArrayList<>();
            for (int i = 0; i < 8; i++) {
                clients.add(SocketChannel.open(server.address()));
            }
            for (int size : new int[] {1, 700, 16 * 1024 + 1, 100 * 1024}) {
                for (int i = 0; i < clients.size(); i++) {
                    byte[] msg = Fixture.pattern(size, i);
                    SocketChannel c = clients.get(i);
                    Thread writer = new Thread(() -> {
                        try {
                            Fixture.writeFully(c, msg);
                        } catch (Exception e) {
                            throw new RuntimeException(e);
                        }
                    });
                    writer.start();
                    Fixture.check(Arrays.equals(Fixture.readFully(c, size), msg), "echo of " + size + " bytes");
                    writer.join();
                }
            }
            // A client that leaves: the server sees end of stream and closes its side.
            clients.get(0).shutdownOutput();
            Fixture.check(clients.get(0).read(ByteBuffer.allocate(1)) == -1, "server kept the connection");
            for (SocketChannel c : clients) {
                c.close();
            }
        }
        Fixture.check(Fixture.count("socket:") == sockets, "sockets left behind: " + Fixture.count("socket:") + " for " + sockets);
    }
}
