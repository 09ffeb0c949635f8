#!/usr/bin/env python3
"""Accepts per second: accept_client opens and closes loopback connections
against AcceptNio2 (accept, then close at once) on this library's provider
and on the JDK's, in interleaved rounds. Prints a markdown table."""

import argparse
import os
import re
import subprocess
import sys

from nio2_runs import PROVIDER_FLAG, java, median_spread, pin, run_dir, wait_port

SERVERS = [("ours", "NIO.2 on qorasync", [PROVIDER_FLAG]), ("jdk", "NIO.2 on the JDK", [])]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=float, default=3.0)
    ap.add_argument("--threads", default="1,4", help="server group threads, one row each")
    ap.add_argument("--client-threads", type=int, default=8)
    ap.add_argument("--servers", default="ours,jdk")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cwd = run_dir(build)
    cpus = sorted(os.sched_getaffinity(0))
    jvm = java(build, [os.path.join(build, "java", "qorasync.jar"), os.path.join(build, "bench", "qorasync-bench.jar")])
    chosen = [s for s in SERVERS if s[0] in args.servers.split(",")]
    results = {}
    port = 17300
    rows = [int(t) for t in args.threads.split(",")]
    for rnd in range(args.rounds):
        print(f"round {rnd + 1}/{args.rounds}", file=sys.stderr)
        for t in rows:
            split = len(cpus) >= t + args.client_threads
            server_pin = pin(cpus[:t] if split else None)
            client_pin = pin(cpus[t:t + args.client_threads] if split else None)
            order = chosen[rnd % len(chosen):] + chosen[:rnd % len(chosen)]
            for key, label, opts in order:
                port += 1
                proc = subprocess.Popen(server_pin + jvm + opts + ["com.qor.bench.AcceptNio2", "--port", str(port),
                                                                   "--threads", str(t)],
                                        cwd=cwd, stdout=subprocess.DEVNULL)
                try:
                    wait_port(port, proc)
                    out = subprocess.run(client_pin + [os.path.join(build, "bench", "accept_client"),
                                                       "--port", str(port), "--threads", str(args.client_threads),
                                                       "--duration", str(args.duration)],
                                         capture_output=True, text=True, timeout=60).stdout
                    res = dict(re.findall(r"(\w+)=([\d.]+)", out))
                    print(f"  T{t} {label}: {out.strip()}", file=sys.stderr)
                    if res.get("ok") == "1":
                        results.setdefault((t, key), []).append(float(res["accepts_per_s"]))
                except RuntimeError as e:
                    print(f"  T{t} {label}: failed: {e}", file=sys.stderr)
                finally:
                    proc.kill()
                    proc.wait()
    print(f"Machine: {len(cpus)} CPUs; server on T CPUs, accept_client with {args.client_threads} threads on "
          f"the next ones; {args.rounds} rounds of {args.duration:g} s.\n")
    print("| server threads | server | accepts/s (median) | spread | vs JDK |")
    print("|---|---|---:|---:|---:|")
    for t in rows:
        jdk = median_spread(results[(t, "jdk")])[0] if results.get((t, "jdk")) else None
        for key, label, _ in chosen:
            vals = results.get((t, key))
            if not vals:
                print(f"| {t} | {label} | n/a | | |")
                continue
            m, spread = median_spread(vals)
            ratio = f"{m / jdk:.2f}" if jdk else "n/a"
            print(f"| {t} | {label} | {m:,.0f} | ±{spread:.1f}% | {ratio} |")


if __name__ == "__main__":
    main()
