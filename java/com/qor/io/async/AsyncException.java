package com.qor.io.async;

/** A failure of the library itself, as the natives report it. */
public class AsyncException extends Exception {
    private static final long serialVersionUID = 1L;

    /** Code of a failure the library detected itself. */
    public static final int AIO_INTERNAL = -99;

    /** "AIO_INTERNAL_ERROR" or "Platform OS error". */
    private final String kind;
    /** {@value #AIO_INTERNAL} or the errno value. */
    private final int code;

    /**
     * Made by the library when it reports a failure.
     *
     * @param message what failed
     * @param kind "AIO_INTERNAL_ERROR" or "Platform OS error"
     * @param code {@value #AIO_INTERNAL} or the errno value
     */
    public AsyncException(String message, String kind, int code) {
        super(message);
        this.kind = kind;
        this.code = code;
    }

    /** {@return "AIO_INTERNAL_ERROR" for code -99, "Platform OS error" for an errno value} */
    public String getKind() {
        return kind;
    }

    /** {@return -99 or the errno value of the failed platform call} */
    public int getCode() {
        return code;
    }

    @Override
    public String toString() {
        return super.toString() + " [" + kind + ", code " + code + "]";
    }
}
