// LibraryLoader.java: finds libqorasync.so (an explicit path, java.library.path, the copy inside the jar) and loads it.
package com.qor.io.async;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Locale;

/** Where the library comes from, in the order a user who supplies one expects to win. */
final class LibraryLoader {
    static final String PROPERTY = "qorasync.library";
    private static final String NAME = "qorasync";

    private LibraryLoader() {}

    /** Loads the library from the first place that has it. */
    static void load() {
        String explicit = System.getProperty(PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            System.load(Paths.get(explicit).toAbsolutePath().toString());
            return;
        }
        Path onPath = findOnLibraryPath();
        if (onPath != null) {
            System.load(onPath.toString());
            return;
        }
        loadFromJar();
    }

    /** The platform as the jar names its library folders, such as {@code linux-x86_64}. */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9]", "");
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
            case "x86_64":
                arch = "x86_64";
                break;
            case "arm64":
            case "aarch64":
                arch = "aarch64";
                break;
            default:
                break;
        }
        return os + "-" + arch;
    }

    /** The library's resource inside the jar for this platform. */
    static String resource() {
        return "/META-INF/native/" + platform() + "/" + System.mapLibraryName(NAME);
    }

    private static Path findOnLibraryPath() {
        String path = System.getProperty("java.library.path", "");
        for (String dir : path.split(File.pathSeparator)) {
            if (dir.isEmpty()) {
                continue;
            }
            Path candidate = Paths.get(dir, System.mapLibraryName(NAME));
            if (Files.isRegularFile(candidate)) {
                return candidate.toAbsolutePath();
            }
        }
        return null;
    }

    private static void loadFromJar() {
        String resource = resource();
        try (InputStream in = LibraryLoader.class.getResourceAsStream(resource)) {
            if (in == null) {
                throw new UnsatisfiedLinkError(missingText());
            }
            // A directory of its own per VM: two VMs starting at once never share a file.
            Path dir = Files.createTempDirectory("qorasync-",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            Path lib = dir.resolve(System.mapLibraryName(NAME));
            try {
                Files.copy(in, lib);
                System.load(lib.toString());
            } catch (UnsatisfiedLinkError e) {
                // Most often a temporary directory mounted noexec.
                UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot load the jar's copy of the library"
                        + " from " + dir + " (is java.io.tmpdir mounted noexec? point -Djava.io.tmpdir"
                        + " elsewhere): " + e.getMessage() + "; or " + waysText());
                error.initCause(e);
                throw error;
            } finally {
                remove(dir, lib);
            }
        } catch (IOException e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot extract " + resource
                    + " to a temporary directory (java.io.tmpdir=" + System.getProperty("java.io.tmpdir")
                    + "): " + e + "; " + waysText());
            error.initCause(e);
            throw error;
        }
    }

    /**
     * Linux keeps a loaded library mapped after its file is gone, so the copy
     * goes at once and nothing is left behind even when the VM is killed; what
     * cannot be removed now is removed at exit.
     */
    private static void remove(Path dir, Path lib) {
        try {
            Files.deleteIfExists(lib);
            Files.deleteIfExists(dir);
        } catch (IOException e) {
            dir.toFile().deleteOnExit();
            lib.toFile().deleteOnExit();
        }
    }

    private static String missingText() {
        return "libqorasync has no native library for the platform " + platform()
                + " (the jar holds none at " + resource() + "); " + waysText();
    }

    private static String waysText() {
        return "supply one with -D" + PROPERTY + "=/absolute/path/to/" + System.mapLibraryName(NAME)
                + ", or put the directory that holds " + System.mapLibraryName(NAME)
                + " on -Djava.library.path (now " + System.getProperty("java.library.path", "") + ")";
    }
}
