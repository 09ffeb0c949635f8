#!/usr/bin/env python3
"""Tomcat 10 under wrk: the NIO.2 connector on this library's provider, the
NIO.2 connector on the JDK's provider and Tomcat's NIO (Selector) connector,
in interleaved rounds at each connection count. Prints a markdown table of
median requests/s, spread and wrk's p99 latency, and the goals."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

from nio2_runs import PROVIDER_FLAG, java, median_spread, pin, run_dir, wait_port

TOMCAT_JARS = ["/usr/share/java/tomcat10-embed-core.jar", "/usr/share/java/tomcat10-embed-el.jar",
               "/usr/share/java/jakarta-annotation-api.jar"]
SERVERS = [  # key, label, JVM options, connector
    ("ours", "NIO2 on qorasync", [PROVIDER_FLAG], "nio2"),
    ("jdk", "NIO2 on the JDK", [], "nio2"),
    ("nio", "NIO (Selector)", [], "nio"),
]


def parse_wrk(text):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\b", text, re.M)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    scale = {"us": 1, "ms": 1000, "s": 1e6}
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "p99_us": float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan"),
        "errors": (sum(map(int, errors.groups())) if errors else 0) + (int(non2xx.group(1)) if non2xx else 0),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--conns", default="64,1024")
    ap.add_argument("--threads", type=int, default=4, help="Tomcat's threads")
    ap.add_argument("--ours-threads", type=int, default=None,
                    help="Tomcat's threads on this library's provider (default --threads)")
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
               + [os.path.join(build, "bench", "qorasync-bench-tomcat.jar")])
    servers = [s for s in SERVERS if s[0] in args.servers.split(",")]
    conns = [int(c) for c in args.conns.split(",")]
    def threads(key):
        return args.ours_threads if key == "ours" and args.ours_threads else args.threads

    results = {}
    port = 18080
    start = time.time()
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}/{args.rounds}", file=sys.stderr)
        for c in conns:
            order = servers[rnd % len(servers):] + servers[:rnd % len(servers)]
            for key, label, opts, connector in order:
                port += 1
                cmd = pin(server_cpus) + jvm + opts + ["com.qor.bench.tomcat.TomcatHello", "--port", str(port),
                                           "--threads", str(threads(key)), "--protocol", connector]
                proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_port(port, proc)
                    url = f"http://127.0.0.1:{port}/"
                    wrk = pin(client_cpus) + ["wrk", "-t4", f"-c{c}"]
                    subprocess.run(wrk + [f"-d{args.warmup}s", url], capture_output=True, timeout=120)
                    out = subprocess.run(wrk + [f"-d{args.duration}s", "--latency", url],
                                         capture_output=True, text=True, timeout=120).stdout
                    res = parse_wrk(out)
                    if res["rps"] == 0:
                        raise RuntimeError("no request answered")
                    print(f"  c{c} {label}: {res['rps']:,.0f} req/s, p99 {res['p99_us']:.0f} µs, "
                          f"{res['errors']} errors", file=sys.stderr)
                    results.setdefault((c, key), []).append(res)
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print(f"  c{c} {label}: failed: {e}", file=sys.stderr)
                finally:
                    proc.kill()
                    proc.wait()
    print(f"Machine: {len(cpus)} CPUs; server CPUs "
          f"{'unpinned' if not server_cpus else f'{server_cpus[0]}-{server_cpus[-1]}'}, wrk -t4 on "
          f"{'unpinned' if not client_cpus else f'{client_cpus[0]}-{client_cpus[-1]}'}; {args.threads} Tomcat "
          f"threads ({threads('ours')} on qorasync); {args.rounds} rounds of {args.duration} s after {args.warmup} s warm-up; "
          f"{(time.time() - start) / 60:.1f} min.\n")
    print("| wrk | connector | requests/s (median) | spread | p99 µs | errors |")
    print("|---|---|---:|---:|---:|---:|")
    med = {}
    for c in conns:
        for key, label, _, _ in servers:
            runs = results.get((c, key))
            if not runs:
                print(f"| -c{c} | {label} | n/a | | | |")
                continue
            m, spread = median_spread([r["rps"] for r in runs])
            med[(c, key)] = m
            print(f"| -t4 -c{c} | {label} | {m:,.0f} | ±{spread:.1f}% | "
                  f"{statistics.median(r['p99_us'] for r in runs):.0f} | {sum(r['errors'] for r in runs)} |")
    print("\nGoals:")
    for c in conns:
        ours, jdk, nio = med.get((c, "ours")), med.get((c, "jdk")), med.get((c, "nio"))
        if ours and jdk:
            print(f"- c{c}: ours >= 1.2x NIO2 on the JDK: {'met' if ours >= 1.2 * jdk else 'SHORT'} "
                  f"({ours / jdk:.2f}x)")
        if ours and nio:
            print(f"- c{c}: ours >= 1.1x NIO: {'met' if ours >= 1.1 * nio else 'SHORT'} ({ours / nio:.2f}x)")


if __name__ == "__main__":
    main()
