package com.qor.io.async;

/**
 * The natives of libqorasync: completion ports over Linux epoll.
 *
 * <p>Handles (ports, channels) are native addresses carried in {@code long}s;
 * control blocks are native memory laid out as {@link Iocb} describes. Call
 * {@link #load()} (or {@link #load(String)}) once, then {@link #aio_init}
 * before anything else.
 */
public final class AsyncLibrary {
    /** Value {@link #aio_init} returns on every call. */
    public static final int INIT_RESULT = 12;

    private static volatile boolean loaded;

    private AsyncLibrary() {}

    /** Loads {@code libqorasync.so} from {@code java.library.path}. */
    public static synchronized void load() {
        if (!loaded) {
            System.loadLibrary("qorasync");
            loaded = true;
        }
    }

    /** Loads the library from an absolute path. */
    public static synchronized void load(String absolutePath) {
        if (!loaded) {
            System.load(absolutePath);
            loaded = true;
        }
    }

    /** Loads from the system property {@code qorasync.library} if set, else from the library path. */
    public static void loadDefault() {
        String path = System.getProperty("qorasync.library");
        if (path != null && !path.isEmpty()) {
            load(path);
        } else {
            load();
        }
    }

    public static native int aio_init(int version, Class<?> exceptionClass);

    public static native void aio_shutdown();

    /** Stores the platform's text for {@code errnum} into {@code buf} (256 bytes or more). */
    public static native int aio_getErrorString(int errnum, byte[] buf);

    public static native long aio_newCompletionPort();

    public static native void aio_closeport2(long port);

    public static native long aio_prepare2(int fd, long port);

    public static native void aio_dispose(long channel);

    /** Returns 1 when the request was parked, 0 when {@code iocb} holds the result. */
    public static native int aio_multiIO3(long iocb, long tag, int count, int isRead,
            boolean asyncOnAnyError, boolean asyncIfNotReady, boolean useJITBuffer);

    /** Returns 0 when a parked request was withdrawn, 1 when nothing was. */
    public static native int aio_cancel2(long channel, long callId);

    public static native void aio_initIOCB();

    public static native void aio_termIOCB();

    /** Waits on {@code port} and fills the completion blocks named by {@code iocbs}. */
    public static native int aio_getioev3(long[] iocbs, int count, int timeoutMillis, long port);

    /** The platform's text for an errno value. */
    public static String errorString(int errnum) {
        byte[] buf = new byte[256];
        int n = aio_getErrorString(errnum, buf);
        return new String(buf, 0, n, java.nio.charset.StandardCharsets.UTF_8);
    }
}
