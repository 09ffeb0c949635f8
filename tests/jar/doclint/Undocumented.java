package doclint;

/** A class with one public member whose parameter has no description: a doclint warning. */
public final class Undocumented {
    private Undocumented() {}

    /**
     * Twice a value.
     *
     * @return twice {@code n}
     */
    public static int twice(int n) {
        return 2 * n;
    }
}
