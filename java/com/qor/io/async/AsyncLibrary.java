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

    /** This library's version, as in the jar's manifest, the pom, the CMake package and pkg-config. */
    public static final String VERSION = BuildInfo.VERSION;

    /**
     * The system property naming the native library's file; when set, it
     * wins over {@code java.library.path} and the copy inside the jar.
     */
    public static final String LIBRARY_PROPERTY = LibraryLoader.PROPERTY;

    private static volatile boolean loaded;

    private AsyncLibrary() {}

    /**
     * Loads {@code libqorasync.so} once per class loader, from the first place
     * that has it: the file the system property {@value #LIBRARY_PROPERTY}
     * names, a directory on {@code java.library.path}, or the copy inside the
     * jar for this platform, extracted into a private temporary directory.
     *
     * @throws UnsatisfiedLinkError when none of them has the library for this
     *         platform; the message names the platform and the ways to supply one
     */
    public static synchronized void load() {
        if (!loaded) {
            LibraryLoader.load();
            loaded = true;
        }
    }

    /**
     * Loads the library from a file, unless one is loaded already.
     *
     * @param absolutePath the library's file
     * @throws UnsatisfiedLinkError when the file cannot be loaded
     */
    public static synchronized void load(String absolutePath) {
        if (!loaded) {
            System.load(absolutePath);
            loaded = true;
        }
    }

    /** The same as {@link #load()}; the layer loads the library this way on first use. */
    public static void loadDefault() {
        load();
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
