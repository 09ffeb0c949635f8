"""What the NIO.2 provider benchmarks (tomcat_wrk.py, accept_rate.py) share:
the provider flag, the run directory, the JVM command, pinning, waiting for
a server to listen, a median with its spread and the machine's load."""

import os
import socket
import statistics
import time

PROVIDER_FLAG = ("-Djava.nio.channels.spi.AsynchronousChannelProvider="
                 "com.qor.io.async.spi.QorasyncChannelProvider")


def run_dir(build):
    """BUILD/bench-run, holding a directory named traceaio.txt: the library cannot trace there."""
    path = os.path.join(build, "bench-run")
    os.makedirs(os.path.join(path, "traceaio.txt"), exist_ok=True)
    return path


def java(build, jars, launcher="java"):
    """The JVM command with the build's library and the given class path, and
    the two options the library asks for on every JDK (native access keeps
    JDK 22 and later from warning; JDK 17 accepts it too)."""
    return [launcher, "-Xms1g", "-Xmx1g", "--enable-native-access=ALL-UNNAMED",
            "--add-opens", "java.base/sun.nio.ch=ALL-UNNAMED",
            "-Dqorasync.library=" + os.path.join(build, "src", "libqorasync.so"), "-cp", ":".join(jars)]


def pin(cpus):
    return ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []


def wait_port(port, proc, limit=30.0):
    """Returns once the server on port accepts a connection; raises when it exits or times out."""
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("server exited")
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not listen")


def median_spread(vals):
    """The median and half the range as a percentage of it."""
    m = statistics.median(vals)
    return m, ((max(vals) - min(vals)) / m * 50 if m else 0.0)


def load_average():
    """The load average over 1, 5 and 15 minutes, as uptime prints it."""
    return "%.2f, %.2f, %.2f" % os.getloadavg()
