package testclasses;

/** Its constructor throws, so the library cannot make an instance. */
public class ThrowingCtorException extends Exception {
    private static final long serialVersionUID = 1L;

    public ThrowingCtorException(String message, String kind, int code) {
        super(message);
        throw new IllegalStateException("constructor refused: " + message);
    }
}
