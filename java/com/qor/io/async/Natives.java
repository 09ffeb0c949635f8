package com.qor.io.async;

import java.lang.reflect.Field;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;

/** What the layer needs below the public API: one-time set-up, buffer addresses, descriptors. */
final class Natives {
    private static final long ADDRESS = fieldOffset(Buffer.class, "address");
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
    }

    /** Native address of a direct buffer's element {@code position}. */
    static long address(ByteBuffer b, int position) {
        return Iocb.UNSAFE.getLong(b, ADDRESS) + position;
    }

    /**
     * The descriptor number behind an open socket channel: the JDK's channel
     * keeps it in a final int field {@code fdVal}, read here without reflection
     * on the field's accessibility (so no --add-opens is needed).
     */
    static int descriptor(SocketChannel ch) {
        for (Class<?> c = ch.getClass(); c != null; c = c.getSuperclass()) {
            for (Field f : c.getDeclaredFields()) {
                if (f.getName().equals("fdVal") && f.getType() == int.class) {
                    return Iocb.UNSAFE.getInt(ch, Iocb.UNSAFE.objectFieldOffset(f));
                }
            }
        }
        throw new IllegalArgumentException("no descriptor found in " + ch.getClass().getName());
    }

    private static long fieldOffset(Class<?> c, String name) {
        try {
            return Iocb.UNSAFE.objectFieldOffset(c.getDeclaredField(name));
        } catch (NoSuchFieldException e) {
            throw new ExceptionInInitializerError(e);
        }
    }
}
