package testclasses;

/** Has the constructor the library looks for, but is no Throwable. */
public class NotThrowable {
    public NotThrowable(String message, String kind, int code) {}
}
