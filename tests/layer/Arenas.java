import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.ByteBuffer;

/**
 * Buffers of java.lang.foreign arenas through method handles, so that the
 * tests compile for JDK 17 and use arenas where the JDK running them has them.
 */
final class Arenas {
    private static final MethodHandle[] HANDLES = find();
    /** Whether this JDK has arenas (22 and later). */
    static final boolean AVAILABLE = HANDLES != null;

    private Arenas() {}

    private static MethodHandle[] find() {
        if (Runtime.version().feature() < 22) {
            return null;
        }
        try {
            MethodHandles.Lookup l = MethodHandles.publicLookup();
            Class<?> arena = Class.forName("java.lang.foreign.Arena");
            Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
            return new MethodHandle[] {
                l.findStatic(arena, "ofShared", MethodType.methodType(arena)),
                l.findStatic(arena, "ofConfined", MethodType.methodType(arena)),
                MethodHandles.filterReturnValue(
                        l.findVirtual(arena, "allocate", MethodType.methodType(segment, long.class)),
                        l.findVirtual(segment, "asByteBuffer", MethodType.methodType(ByteBuffer.class))),
                l.findVirtual(arena, "close", MethodType.methodType(void.class))};
        } catch (ReflectiveOperationException e) {
            throw new AssertionError(e);
        }
    }

    /** A new arena any thread may use and close. */
    static Object shared() {
        return call(0, null, 0);
    }

    /** A new arena confined to the calling thread. */
    static Object confined() {
        return call(1, null, 0);
    }

    /** A buffer of {@code n} bytes of the arena. */
    static ByteBuffer buffer(Object arena, int n) {
        return (ByteBuffer) call(2, arena, n);
    }

    /** Closes the arena; its buffers fail with IllegalStateException afterwards. */
    static void close(Object arena) {
        call(3, arena, 0);
    }

    private static Object call(int which, Object arena, long n) {
        try {
            MethodHandle h = HANDLES[which];
            return which < 2 ? h.invoke() : which == 2 ? h.invoke(arena, n) : closeOf(h, arena);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable t) {
            throw new AssertionError(t);
        }
    }

    private static Object closeOf(MethodHandle close, Object arena) throws Throwable {
        close.invoke(arena);
        return null;
    }
}
