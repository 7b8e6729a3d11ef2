#!/usr/bin/env python3
"""Benchmark: a burst of tavrin runs started at once, as when alerts fire
together.

    bench/burst.py [--runs 50] [--rounds 6] [--tavrin build/tavrin]

Starts the bundled stand-in on the host and port the binary was built for
(SERVICE_HOST, else the build directory's CMakeCache.txt). Each round
starts RUNS runs for one agent id at the same moment, alternately without a
cache file and with a stale one, and prints how many delivered, how many
token requests the service saw, the burst's wall time and the median and
slowest run (spawn to exit). A run that misses a time limit (5 s for the
token, 1 s for the message) shows as not delivered, with its message.

Figures, not a verdict: the tests check that a burst asks for one token
(tests/e2e/test_cache_lock.py, with the runs held at the lock); this shows how
many runs the machine carries at once within the limits. It runs inside
tools/isolate.sh's namespaces, so the machine's /tmp/.tavrin is never
touched.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "standin"))

import standin  # noqa: E402

AGENT = "4242"
CACHE_FILE = "/tmp/.tavrin/token_%s.tmp" % AGENT
LIFETIME = 7129


def service_host(tavrin):
    if os.environ.get("SERVICE_HOST"):
        return os.environ["SERVICE_HOST"]
    cache = os.path.join(os.path.dirname(tavrin), "CMakeCache.txt")
    try:
        with open(cache) as f:
            found = re.search(r"^SERVICE_HOST:\w+=(.*)$", f.read(), re.M)
    except OSError:
        found = None
    if not found:
        sys.exit("burst: set SERVICE_HOST to the host[:port] %s was built for"
                 % tavrin)
    return found.group(1)


def burst(tavrin, runs, env):
    """Starts RUNS runs at once; returns [(seconds, status, stderr)]."""
    argv = [tavrin, "-corpid", "wwbench", "-corpsecret", "bench-secret",
            "-agentid", AGENT, "-user", "u", "-msg"]
    start = {}
    procs = {}
    for i in range(runs):
        p = subprocess.Popen(argv + ["burst %d" % i], env=env,
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        start[p.pid] = time.monotonic()
        procs[p.pid] = p
    results = []
    while procs:
        pid, status = os.wait()
        ended = time.monotonic()
        p = procs.pop(pid, None)
        if p is None:
            continue
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read().decode("utf-8", "replace")
        p.stderr.close()
        results.append((ended - start[pid], p.returncode, err))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--tavrin", default=os.path.join(REPO, "build",
                                                         "tavrin"))
    args = parser.parse_args()
    tavrin = os.path.abspath(args.tavrin)
    if not os.access(tavrin, os.X_OK):
        sys.exit("burst: no tavrin binary at %s" % tavrin)
    host_port = service_host(tavrin)

    if os.environ.get("E2E_PRIVATE_TMP") != "1":
        os.environ["TAVRIN"] = tavrin
        os.environ["SERVICE_HOST"] = host_port
        os.execv(os.path.join(REPO, "tools", "isolate.sh"),
                 ["isolate.sh", sys.executable, os.path.abspath(__file__),
                  "--runs", str(args.runs), "--rounds", str(args.rounds),
                  "--tavrin", tavrin])

    m = re.fullmatch(r"\[?([^\]]+?)\]?(?::(\d+))?", host_port)
    host, port = m.group(1), int(m.group(2) or 443)
    if host == "localhost":
        host = "127.0.0.1"
    state = tempfile.mkdtemp(prefix="tavrin-burst-", dir="/var/tmp")
    service = standin.StandIn(host, port, state, quiet=True).start()
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "SSL_CERT_FILE": service.ca_file}
        print("tavrin burst benchmark: %s, %d runs at once, %d cores, "
              "load %s" % (tavrin, args.runs, os.cpu_count(),
                           " ".join(open("/proc/loadavg").read().split()[:3])))
        print("%-6s %-10s %9s %6s %8s %8s %8s" % (
            "round", "cache", "delivered", "tokens", "wall", "median",
            "slowest"))
        walls, slowest, failed = [], [], 0
        for n in range(args.rounds):
            stale = n % 2 == 1
            if stale and os.path.exists(CACHE_FILE):
                old = int(time.time()) - LIFETIME - 60
                os.utime(CACHE_FILE, (old, old))
            elif not stale:
                shutil.rmtree("/tmp/.tavrin", ignore_errors=True)
            service.reset()
            began = time.monotonic()
            results = burst(tavrin, args.runs, env)
            wall = time.monotonic() - began
            times = sorted(r[0] for r in results)
            ok = [r for r in results if r[1] == 0 and not r[2]]
            tokens = sum(1 for e in service.log()["requests"]
                         if e["path"] == "/cgi-bin/gettoken")
            print("%-6d %-10s %5d/%-3d %6d %7.0fms %7.0fms %7.0fms" % (
                n + 1, "stale" if stale else "none", len(ok), len(results),
                tokens, wall * 1e3, statistics.median(times) * 1e3,
                times[-1] * 1e3))
            for _, status, err in results:
                if status != 0 or err:
                    print("       exit %d: %s" % (
                        status, err.strip().replace("\n", " | ")))
            walls.append(wall)
            slowest.append(times[-1])
            failed += len(results) - len(ok)
        print("median burst %.0f ms, median slowest run %.0f ms, "
              "worst run %.0f ms; %d of %d runs not delivered" % (
                  statistics.median(walls) * 1e3,
                  statistics.median(slowest) * 1e3, max(slowest) * 1e3,
                  failed, args.runs * args.rounds))
    finally:
        service.stop()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
