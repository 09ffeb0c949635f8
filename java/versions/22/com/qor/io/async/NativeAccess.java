// NativeAccess.java: native memory, buffer addresses and descriptors through java.lang.foreign (JDK 22 and later).
package com.qor.io.async;

import java.lang.foreign.FunctionDescriptor;
import java.lang.foreign.Linker;
import java.lang.foreign.MemorySegment;
import java.lang.foreign.ValueLayout;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Field;
import java.lang.reflect.InaccessibleObjectException;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;

/**
 * The few places where the layer touches memory and descriptors the JDK has
 * no public way to reach, without sun.misc.Unsafe, whose memory methods warn
 * on JDK 24 and are to be removed. The restricted calls (a segment over the
 * whole address space, downcalls to malloc and free) are made once here and
 * need {@code --enable-native-access} for this module, as loading the library
 * does anyway.
 */
final class NativeAccess {
    /** One segment over all memory: reading through it allocates nothing, unlike a segment per access. */
    private static final MemorySegment ALL = MemorySegment.NULL.reinterpret(Long.MAX_VALUE);
    private static final ValueLayout.OfLong LONG = ValueLayout.JAVA_LONG_UNALIGNED;
    private static final MethodHandle MALLOC = downcall("malloc",
            FunctionDescriptor.of(ValueLayout.JAVA_LONG, ValueLayout.JAVA_LONG));
    private static final MethodHandle FREE = downcall("free",
            FunctionDescriptor.ofVoid(ValueLayout.JAVA_LONG));
    private static final String OPENS = "sun.nio.ch";
    /** The JDK's own accessor of a direct buffer's address, when sun.nio.ch is open to this module. */
    private static final MethodHandle DIRECT_ADDRESS = directAddress();
    private static final ClassValue<Field> FD_FIELDS = new ClassValue<>() {
        @Override
        protected Field computeValue(Class<?> type) {
            return fdField(type);
        }
    };

    private NativeAccess() {}

    /** A zeroed block of {@code size} bytes; free it with {@link #free}. */
    static long allocate(long size) {
        long address;
        try {
            address = (long) MALLOC.invokeExact(size);
        } catch (Throwable t) {
            throw new IllegalStateException("malloc failed", t);
        }
        if (address == 0) {
            throw new OutOfMemoryError("cannot allocate " + size + " bytes of native memory");
        }
        ALL.asSlice(address, size).fill((byte) 0);
        return address;
    }

    static void free(long address) {
        try {
            FREE.invokeExact(address);
        } catch (Throwable t) {
            throw new IllegalStateException("free failed", t);
        }
    }

    static long getLong(long address) {
        return ALL.get(LONG, address);
    }

    static void putLong(long address, long value) {
        ALL.set(LONG, address, value);
    }

    /** Native address of a direct buffer's first element. */
    static long bufferAddress(ByteBuffer b) {
        if (DIRECT_ADDRESS != null) {
            try {
                return (long) DIRECT_ADDRESS.invokeExact(b);
            } catch (Throwable t) {
                throw new IllegalStateException("cannot read the buffer's address", t);
            }
        }
        // Without the opened package: the public way, whose segment the JIT usually elides.
        // The segment starts at the buffer's position, not at its first element.
        return MemorySegment.ofBuffer(b).address() - b.position();
    }

    /**
     * The descriptor number behind an open JDK network channel, from the final
     * int field {@code fdVal} of the JDK's socket, server socket and datagram
     * channels. Java has no public way to it; reading the field needs the
     * package sun.nio.ch opened to this module.
     */
    static int descriptor(Channel ch) {
        try {
            return FD_FIELDS.get(ch.getClass()).getInt(ch);
        } catch (IllegalAccessException e) {
            throw new IllegalStateException(e);
        }
    }

    private static Field fdField(Class<?> type) {
        for (Class<?> c = type; c != null; c = c.getSuperclass()) {
            for (Field f : c.getDeclaredFields()) {
                if (f.getName().equals("fdVal") && f.getType() == int.class) {
                    try {
                        f.setAccessible(true);
                    } catch (InaccessibleObjectException e) {
                        throw new IllegalStateException("reading the descriptor of " + type.getName()
                                + " needs the JVM option --add-opens java.base/" + OPENS + "="
                                + moduleName(), e);
                    }
                    return f;
                }
            }
        }
        throw new IllegalArgumentException("no descriptor found in " + type.getName());
    }

    private static String moduleName() {
        Module m = NativeAccess.class.getModule();
        return m.isNamed() ? m.getName() : "ALL-UNNAMED";
    }

    private static MethodHandle directAddress() {
        if (!Object.class.getModule().isOpen(OPENS, NativeAccess.class.getModule())) {
            return null;
        }
        try {
            Class<?> direct = Class.forName(OPENS + ".DirectBuffer");
            MethodHandles.Lookup lookup = MethodHandles.privateLookupIn(direct, MethodHandles.lookup());
            return lookup.findVirtual(direct, "address", MethodType.methodType(long.class))
                    .asType(MethodType.methodType(long.class, ByteBuffer.class));
        } catch (ReflectiveOperationException | RuntimeException e) {
            return null;
        }
    }

    private static MethodHandle downcall(String name, FunctionDescriptor fd) {
        Linker linker = Linker.nativeLinker();
        MemorySegment symbol = linker.defaultLookup().find(name)
                .orElseThrow(() -> new ExceptionInInitializerError("no " + name + " in the C library"));
        return linker.downcallHandle(symbol, fd);
    }
}
