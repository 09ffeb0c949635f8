package frametest;

import com.qor.io.async.AsyncException;
import com.qor.io.async.AsyncLibrary;

/** Start-up, error text and shutdown as a Java program sees them. */
public final class FrameMain {
    private FrameMain() {}

    public static void main(String[] args) {
        AsyncLibrary.load();
        check(AsyncLibrary.aio_init(0, AsyncException.class) == 12, "init returns 12");

        Throwable again = thrown(() -> AsyncLibrary.aio_init(0, AsyncException.class));
        check(again instanceof AsyncException, "second init raises AsyncException: " + again);
        AsyncException ex = (AsyncException) again;
        check("Library already initialized!".equals(ex.getMessage()), "message: " + ex.getMessage());
        check("AIO_INTERNAL_ERROR".equals(ex.getKind()), "kind: " + ex.getKind());
        check(ex.getCode() == -99, "code: " + ex.getCode());

        String text = AsyncLibrary.errorString(2);
        check("No such file or directory".equals(text), "errorString(2): " + text);

        check(thrown(AsyncLibrary::aio_shutdown) == null, "shutdown succeeds");
        Throwable late = thrown(AsyncLibrary::aio_shutdown);
        // The class was released by the first shutdown: a plain Throwable.
        check(late != null && late.getClass() == Throwable.class, "second shutdown: " + late);
        check("Library not initialized".equals(late.getMessage()), "message: " + late.getMessage());
        System.out.println("frame java test passed");
    }

    private interface Call {
        void run() throws Throwable;
    }

    private static Throwable thrown(Call call) {
        try {
            call.run();
            return null;
        } catch (Throwable t) {
            return t;
        }
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
