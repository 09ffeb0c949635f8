package doclint;

/** A class whose every public member is documented. */
public final class Documented {
    private Documented() {}

    /**
     * Twice a value.
     *
     * @param n the value
     * @return twice {@code n}
     */
    public static int twice(int n) {
        return 2 * n;
    }
}
