package com.qor.io.async;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/** What the layer needs below the public API: one-time set-up, buffer addresses, descriptors. */
final class Natives {
    /** The library's trace log: it traces every call into this file whenever it can create it. */
    private static final String TRACE_FILE = "traceaio.txt";
    private static boolean initialised;

    private Natives() {}

    /**
     * Loads the library and calls {@code aio_init} once per process. A library
     * that somebody else has initialised already is accepted.
     */
    static synchronized void ensureInitialised() throws AsyncException {
        if (initialised) {
            return;
        }
        AsyncLibrary.loadDefault();
        Path trace = Paths.get(TRACE_FILE).toAbsolutePath();
        long traceBefore = size(trace);
        try {
            AsyncLibrary.aio_init(0, AsyncException.class);
        } catch (Exception e) {
            // aio_init reports through the class it is given; the declaration cannot say so.
            if (e instanceof RuntimeException) {
                throw (RuntimeException) e;
            }
            AsyncException ae = (AsyncException) e;
            if (ae.getCode() != AsyncException.AIO_INTERNAL
                    || !"Library already initialized!".equals(ae.getMessage())) {
                throw ae;
            }
        } catch (Error e) {
            throw e;
        } catch (Throwable t) {
            // Before the exception class is known the library throws a plain Throwable.
            throw new AsyncException(t.getMessage(), "AIO_INTERNAL_ERROR", AsyncException.AIO_INTERNAL);
        }
        initialised = true;
        // aio_init traces its own lines when the log is open, so a file that grew means tracing is on.
        if (size(trace) > traceBefore) {
            System.getLogger("com.qor.io.async").log(System.Logger.Level.WARNING,
                    "libqorasync traces every call to " + trace + ": the file grows by tens of megabytes"
                    + " a second under load and I/O runs many times slower. To run without it, leave"
                    + " out -D" + LibraryLoader.TRACE_PROPERTY + "=true and -D" + LibraryLoader.PROPERTY
                    + " (the jar then loads its build without tracing), or start the JVM in a working"
                    + " directory where " + TRACE_FILE + " cannot be created.");
        }
    }

    /** Size of a file, -1 when there is none. */
    private static long size(Path file) {
        try {
            return Files.isRegularFile(file) ? Files.size(file) : -1;
        } catch (IOException e) {
            return -1;
        }
    }

    /** Native address of a direct buffer's element {@code position}. */
    static long address(ByteBuffer b, int position) {
        return NativeAccess.bufferAddress(b) + position;
    }

    /**
     * The descriptor number behind an open JDK network channel (socket, server
     * socket or datagram channel).
     */
    static int descriptor(Channel ch) {
        return NativeAccess.descriptor(ch);
    }
}
