#!/usr/bin/env python3
"""Tomcat 10 under wrk: the NIO.2 connector on this library's provider, the
NIO.2 connector on the JDK's provider and Tomcat's NIO (Selector) connector,
in interleaved rounds at each connection count. Prints a markdown table of
median requests/s, spread, wrk's p99 latency, errors and time-outs, and the
goals. A server that answers no request within a bound is reported as a
hang; each server's output goes to BUILD/bench-run/tomcat-KEY.log (with a
thread dump after a hang)."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request

from nio2_runs import PROVIDER_FLAG, java, load_average, median_spread, pin, run_dir, wait_port

TOMCAT_JARS = ["/usr/share/java/tomcat10-embed-core.jar", "/usr/share/java/tomcat10-embed-el.jar",
               "/usr/share/java/jakarta-annotation-api.jar"]
SERVERS = [  # key, label, JVM options, connector
    ("ours", "NIO2 on qorasync", [PROVIDER_FLAG], "nio2"),
    ("jdk", "NIO2 on the JDK", [], "nio2"),
    ("nio", "NIO (Selector)", [], "nio"),
]
PROBE_S = 10  # one request must be answered this soon, or the server hangs


def parse_wrk(text):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", text, re.M)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    scale = {"us": 1, "ms": 1000, "s": 1e6}
    counts = list(map(int, errors.groups())) if errors else [0, 0, 0, 0]
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "p99_us": float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan"),
        "errors": sum(counts[:3]) + (int(non2xx.group(1)) if non2xx else 0),
        "timeouts": counts[3],
    }


def answers(url):
    """Whether the server answers one GET within PROBE_S seconds."""
    try:
        with urllib.request.urlopen(url, timeout=PROBE_S) as r:
            return r.status == 200
    except OSError:
        return False


def thread_dump(launcher, pid, log):
    jcmd = os.path.join(os.path.dirname(shutil.which(launcher) or launcher), "jcmd")
    if os.path.exists(jcmd):
        log.write("\n--- thread dump after a hang ---\n")
        log.flush()
        subprocess.run([jcmd, str(pid), "Thread.print"], stdout=log, stderr=log, timeout=30)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--conns", default="64,1024")
    ap.add_argument("--threads", default="4", help="Tomcat's threads, or 'default' (Tomcat's 200 at most)")
    ap.add_argument("--ours-threads", default=None,
                    help="Tomcat's threads on this library's provider (default --threads)")
    ap.add_argument("--virtual-threads", action="store_true",
                    help="Tomcat's virtual-thread executor (useVirtualThreads, JDK 21 and later)")
    ap.add_argument("--java", default="java", help="the servers' java launcher, e.g. "
                    "/usr/lib/jvm/temurin-25-jdk-amd64/bin/java")
    ap.add_argument("--server-cpus", type=int, default=6)
    ap.add_argument("--servers", default="ours,jdk,nio")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cwd = run_dir(build)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= args.server_cpus + 4:
        server_cpus, client_cpus = cpus[:args.server_cpus], cpus[args.server_cpus:args.server_cpus + 8]
    else:
        server_cpus, client_cpus = None, None
    jvm = java(build, [os.path.join(build, "java", "qorasync.jar")] + TOMCAT_JARS
               + [os.path.join(build, "bench", "qorasync-bench-tomcat.jar")], args.java)
    jdk = subprocess.run([args.java, "-version"], capture_output=True, text=True).stderr.splitlines()[0]
    servers = [s for s in SERVERS if s[0] in args.servers.split(",")]
    conns = [int(c) for c in args.conns.split(",")]
    def threads(key):
        return args.ours_threads if key == "ours" and args.ours_threads else args.threads

    results, hangs = {}, {}
    port = 18080
    start, load_start = time.time(), load_average()
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}/{args.rounds}", file=sys.stderr)
        for c in conns:
            order = servers[rnd % len(servers):] + servers[:rnd % len(servers)]
            for key, label, opts, connector in order:
                port += 1
                cmd = pin(server_cpus) + jvm + opts + ["com.qor.bench.tomcat.TomcatHello", "--port", str(port),
                                           "--threads", threads(key), "--protocol", connector]
                cmd += ["--virtual-threads"] if args.virtual_threads else []
                log = open(os.path.join(cwd, f"tomcat-{key}.log"), "w")
                proc = subprocess.Popen(cmd, cwd=cwd, stdout=log, stderr=log)
                try:
                    wait_port(port, proc)
                    url = f"http://127.0.0.1:{port}/"
                    if not answers(url):
                        raise TimeoutError(f"hang: no answer to one request in {PROBE_S} s")
                    # wrk gives up on a request after 2 s (a time-out); the run itself is bounded too.
                    wrk = pin(client_cpus) + ["wrk", "-t4", f"-c{c}", "--timeout", "2s"]
                    subprocess.run(wrk + [f"-d{args.warmup}s", url], capture_output=True,
                                   timeout=args.warmup + 60)
                    out = subprocess.run(wrk + [f"-d{args.duration}s", "--latency", url],
                                         capture_output=True, text=True, timeout=args.duration + 60).stdout
                    res = parse_wrk(out)
                    if res["rps"] == 0:
                        raise TimeoutError("hang: no request answered under wrk")
                    print(f"  c{c} {label}: {res['rps']:,.0f} req/s, p99 {res['p99_us']:.0f} µs, "
                          f"{res['errors']} errors, {res['timeouts']} time-outs", file=sys.stderr)
                    results.setdefault((c, key), []).append(res)
                except (TimeoutError, subprocess.TimeoutExpired) as e:
                    print(f"  c{c} {label}: {e}", file=sys.stderr)
                    hangs[(c, key)] = hangs.get((c, key), 0) + 1
                    thread_dump(args.java, proc.pid, log)
                except RuntimeError as e:
                    print(f"  c{c} {label}: failed: {e}", file=sys.stderr)
                finally:
                    proc.kill()
                    proc.wait()
                    log.close()
    def pool(n):
        return "Tomcat's default threads (200 at most)" if n == "default" else f"{n} Tomcat threads"
    executor = "Tomcat's virtual-thread executor" if args.virtual_threads else pool(args.threads)
    if args.ours_threads and not args.virtual_threads:
        executor += f" ({pool(args.ours_threads)} on qorasync)"
    print(f"Machine: {len(cpus)} CPUs; server CPUs "
          f"{'unpinned' if not server_cpus else f'{server_cpus[0]}-{server_cpus[-1]}'}, wrk -t4 on "
          f"{'unpinned' if not client_cpus else f'{client_cpus[0]}-{client_cpus[-1]}'}; {jdk}; {executor}; "
          f"{args.rounds} rounds of {args.duration} s after {args.warmup} s warm-up; "
          f"{(time.time() - start) / 60:.1f} min; load average (1/5/15 min) at the start {load_start}, "
          f"at the end {load_average()}.\n")
    print("| wrk | connector | requests/s (median) | spread | p99 µs | errors | time-outs |")
    print("|---|---|---:|---:|---:|---:|---:|")
    med = {}
    for c in conns:
        for key, label, _, _ in servers:
            runs = results.get((c, key))
            hung = f" ({hangs[(c, key)]} of {args.rounds} rounds)" if (c, key) in hangs else ""
            if not runs:
                print(f"| -t4 -c{c} | {label} | {'hang' if hung else 'n/a'}{hung} | | | | |")
                continue
            m, spread = median_spread([r["rps"] for r in runs])
            med[(c, key)] = (m, statistics.median(r["p99_us"] for r in runs),
                             sum(r["errors"] + r["timeouts"] for r in runs))
            print(f"| -t4 -c{c} | {label} | {m:,.0f}{hung} | ±{spread:.1f}% | {med[(c, key)][1]:.0f} | "
                  f"{sum(r['errors'] for r in runs)} | {sum(r['timeouts'] for r in runs)} |")
    print("\nGoals:")
    for c in conns:
        ours, jdk2, nio = med.get((c, "ours")), med.get((c, "jdk")), med.get((c, "nio"))
        if (c, "ours") in hangs:
            print(f"- c{c}: NIO2 on qorasync hung in {hangs[(c, 'ours')]} of {args.rounds} rounds: SHORT")
        if ours and jdk2:
            print(f"- c{c}: ours >= 1.2x NIO2 on the JDK: {'met' if ours[0] >= 1.2 * jdk2[0] else 'SHORT'} "
                  f"({ours[0] / jdk2[0]:.2f}x)")
            print(f"- c{c}: ours p99 <= NIO2-on-the-JDK's: {'met' if ours[1] <= jdk2[1] else 'SHORT'} "
                  f"({ours[1]:.0f} vs {jdk2[1]:.0f} µs)")
        if ours and nio:
            print(f"- c{c}: ours >= 1.1x NIO: {'met' if ours[0] >= 1.1 * nio[0] else 'SHORT'} "
                  f"({ours[0] / nio[0]:.2f}x)")
        if ours:
            print(f"- c{c}: ours without wrk errors or time-outs: {'met' if not ours[2] else 'SHORT'} "
                  f"({ours[2]})")


if __name__ == "__main__":
    main()
