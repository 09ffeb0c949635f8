package testclasses;

/** A Throwable without the (String, String, int) constructor. */
public class NoCtorThrowable extends Throwable {
    private static final long serialVersionUID = 1L;

    public NoCtorThrowable(String message) {
        super(message);
    }
}
