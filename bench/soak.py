#!/usr/bin/env python3
"""Endurance: the updater in terminal mode for many update passes against the local test server,
good responses alternating with faults, the switch file coming and going. At passes 1 and 10 and
then every --every passes it reads the process's handles, private bytes, working set and threads
(from outside, by procstat.exe) and the temporary files in the data folder; at the end it fits a
line to the figures and says whether the goals hold.

    cmake --preset soak-x64 && cmake --build --preset soak-x64 -j2
    scripts/sandbox.sh bench/soak.py [--passes 1000] [--every 50] [--quiet 12] [BUILD_DIR]

BUILD_DIR defaults to build/soak-x64: the 64-bit twin built with VELMORA_SOAK=ON (a pass every
100 ms, a 1-second retry sleep).

Samples are taken at quiet points: the first request of the next pass is held by the server, and
the counters are read after --quiet seconds (12) with nothing happening, once Wine's thread-pool
workers of the finished pass have ended. (They come and go on Wine's own schedule: the threads read
at once, also printed, vary from sample to sample for that reason alone.)

Goals, on the samples from pass 10 on: threads and handles the same at every quiet point; private
bytes' steady growth over the second half of the run below 16 KB per 100 passes: the growth from
the middle to the end less its largest step between two samples (Wine's heap grows in steps of
about 64 KB: a leak makes a run of them, a one-time growth one). It also prints the least-squares
slope, with its 95% interval, from pass 10 on and over the second half. Resolution: 1000 passes
tell a leak that adds a heap step every 200 passes or more often (about 34 KB per 100 passes; a
planted leak of 256 bytes per download made 68); a slower one needs a longer run.
Exit status 0 when every goal holds, 1 otherwise.

Options:
  --passes N   update passes (1000; about 8 minutes on a quiet machine)
  --every N    passes between samples after pass 10 (50; a multiple of 10)
  --quiet S    seconds the process is left alone before each sample (12; at most 20, below the
               30-second limit of the held download)
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))
import update_server as us  # noqa: E402

import figures  # noqa: E402  (beside this script)

WINE_RUN = os.path.join(TOP, "scripts", "wine-run.sh")
WINE_PREFIX = os.path.join(TOP, "scripts", "wine-prefix.sh")
SWITCH = "disableUpdateCheck.txt"

# What the server answers to the n-th request of each file (n = 0 is the start-up fetch, always
# good). Each file starts the cycle at another place, so that every pass mixes outcomes.
CYCLE = ["good", "404", "gzip", "cut", "good", "badgzip", "gzip", "good", "cut", "404",
         "gzip", "badgzip", "good", "404", "gzip", "cut", "good", "badgzip", "gzip", "stall"]
STALL = 0.5  # seconds before the body of a stalled reply; far below the 30-second limit


class Plan:
    """The scripted server's answers, and the last good body it sent for each file."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = {}
        self.last_good = {}
        self.outcomes = {}
        # Sampling: the first request of the next pass is held until the counters are read, so
        # that every sample sees the process at the same point (waiting for that response, no
        # temporary file open) although the passes follow each other without a pause.
        self.hold_request = None
        self.held = threading.Event()
        self.release = threading.Event()

    def hold(self, n):
        """Holds the n-th request of allowedEntities (the first of pass n) when it comes."""
        with self.lock:
            self.hold_request = n
            self.held.clear()
            self.release.clear()

    def reply(self, request):
        name = request.path.strip("/").split("/")[-1]
        with self.lock:
            n = self.count.get(name, 0)
            self.count[name] = n + 1
            hold = name == "allowedEntities" and n == self.hold_request
        if hold:
            self.held.set()
            self.release.wait(60)
        with self.lock:
            offset = {"allowedEntities": 0, "restrictedEntities": 7, "updateinfo": 13}.get(name, 0)
            kind = "good" if n == 0 else CYCLE[(n + offset) % len(CYCLE)]
            self.outcomes[kind] = self.outcomes.get(kind, 0) + 1
            # A body that differs from every earlier one, so that a stale copy shows.
            body = (f"{name} response {n}\n" + "example-%d.test\n" % n * (50 + n % 37)).encode()
            if kind in ("good", "gzip", "stall"):
                self.last_good[name] = body
        if kind == "good":
            return us.ok(body)
        if kind == "gzip":
            return us.gzipped(body)
        if kind == "stall":
            return us.Reply("HTTP/1.1 200 OK", [], body, stall=STALL)
        if kind == "404":
            return us.Reply("HTTP/1.1 404 Not Found", [("Content-Type", "text/plain")], b"not found\n")
        if kind == "cut":  # announces more than it sends, then closes
            return us.Reply("HTTP/1.1 200 OK", [], body[: len(body) // 2], length=len(body))
        coded = gzip.compress(body)  # badgzip: a coded body with its middle overwritten
        middle = len(coded) // 2
        return us.Reply("HTTP/1.1 200 OK", [("Content-Encoding", "gzip")],
                        coded[:middle] + b"\xff" * 16 + coded[middle + 16:])


class Probe:
    """procstat.exe --serve: the counters of a process by name, read from outside at once."""

    def __init__(self, arch, prefix, build):
        self.proc = subprocess.Popen([WINE_RUN, arch, prefix, os.path.join(build, "procstat.exe"), "--serve"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def read(self, name):
        self.proc.stdin.write(name + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().strip()
        return {k: int(v) for k, v in (f.split("=") for f in line.split())} if line != "none" else {}

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def counters(probe, unix_pid):
    """The updater's counters from outside. Wine answers 0 for another process's handle count
    and private bytes: then the handles are its entries in the system's handle table, and the
    private bytes the Wine process's anonymous resident memory (RssAnon, what Wine itself counts
    as private for its own process)."""
    stat = probe.read("VelmoraUpdater.exe")
    if not stat["handles"]:
        stat["handles"] = stat["tablehandles"]
    if not stat["private"]:
        status = open(f"/proc/{unix_pid}/status").read()
        stat["private"] = sum(int(m) * 1024 for m in re.findall(r"^(?:RssAnon|VmSwap):\s+(\d+) kB", status, re.M))
    return stat


# Private bytes may grow steadily by less than this per 100 passes. Measured: a leak of 256 bytes
# per download planted on purpose grows them by about 68 KB per 100 passes.
PRIVATE_BOUND_KB = 16


def private_goal(after):
    """Private bytes over the passes: the least-squares slope from pass 10 on and over the
    second half, and the steady growth the goal is on: the growth over the second half less its
    largest step between neighbouring samples. Wine's heap grows in steps of about 64 KB, so a
    leak shows as a run of such steps; a one-time growth is a single step (measured once: +156
    KB between two samples of 1000 passes, flat before and after), which moves a least-squares
    slope but not this figure."""
    first, last = after[0][1]["private"], after[-1][1]["private"]
    print(f"\n  private bytes, pass {after[0][0]} to {after[-1][0]}: {(last - first) / 1024:+.0f} KB "
          f"({100 * (last / first - 1):+.1f}%)")
    half = [(p, s) for p, s in after if p >= after[-1][0] / 2]
    for label, points in (("from pass 10", after), ("second half", half)):
        if len(points) < 3:
            print(f"  slope {label}: too few samples ({len(points)}; more passes or a smaller --every)")
            continue
        b, error = figures.slope([p for p, _ in points], [s["private"] / 1024 for _, s in points])
        print(f"  slope {label} ({len(points)} samples): {100 * b:+.1f} KB per 100 passes, "
              f"95% interval {100 * (b - error):+.1f} to {100 * (b + error):+.1f}")
    if len(half) < 4:
        return ("private bytes: too few samples in the second half (more passes or a smaller --every)", False)
    steps = [(s1["private"] - s0["private"]) / 1024 for (_, s0), (_, s1) in zip(half, half[1:])]
    span = half[-1][0] - half[0][0]
    steady = 100 * (sum(steps) - max(steps)) / span
    print(f"  second half, pass {half[0][0]} to {half[-1][0]}: {sum(steps):+.0f} KB in {len(steps)} steps, the largest "
          f"{max(steps):+.0f} KB; besides it {steady:+.1f} KB per 100 passes")
    return (f"private bytes' steady growth over the second half: {steady:+.1f} KB per 100 passes (below {PRIVATE_BOUND_KB})",
            steady < PRIVATE_BOUND_KB)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(TOP, "build", "soak-x64"))
    parser.add_argument("--passes", type=int, default=1000)
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--quiet", type=float, default=12)
    args = parser.parse_args()
    # Samples fall on passes that end with the update information's line: never while the switch
    # is present (passes 4 to 6 of every ten).
    if not 0 <= args.quiet <= 20 or args.every < 10 or args.every % 10 or args.passes < 1:
        sys.exit("--quiet must be 0 to 20 seconds, --every a multiple of 10, --passes at least 1")
    if not os.environ.get("VELMORA_IN_SANDBOX"):
        sys.exit("run inside scripts/sandbox.sh")
    build = os.path.abspath(args.build)
    if "VELMORA_SOAK:BOOL=ON" not in open(os.path.join(build, "CMakeCache.txt")).read():
        sys.exit(f"{build} is not a soak build (cmake --preset soak-x64)")
    arch = "x86" if "x86" in os.path.basename(build) else "x64"
    prefix = os.path.join(build, "wineprefix")
    server_name = re.search(r"^UPDATE_SERVER:STRING=(.*)$", open(os.path.join(build, "CMakeCache.txt")).read(), re.M).group(1)
    port = int(server_name.split(":")[1]) if ":" in server_name else 443
    data = os.path.join(prefix, "drive_c", "ProgramData", "Almerit", "Velmora")
    samples = {p for p in [1, 10, *range(args.every, args.passes + 1, args.every), args.passes] if p <= args.passes}

    subprocess.check_call([WINE_PREFIX, "setup", arch, prefix, build, server_name])
    certs = os.path.join(build, "certs")
    plan = Plan()
    server = us.UpdateServer(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"), port=port)
    for name in ("allowedEntities", "restrictedEntities", "updateinfo"):
        server.routes[f"/v1/{name}/"] = plan.reply
    server.start()
    probe = Probe(arch, prefix, build)
    shutil.rmtree(data, ignore_errors=True)

    rows = []
    passes = 0
    updateinfo_present = None  # what the log says last happened to updateinfo.txt
    errors = 0
    log = open(os.path.join(build, "soak.log"), "w")  # the updater's whole log, for a closer look
    start = time.monotonic()
    proc = subprocess.Popen([WINE_RUN, arch, prefix, os.path.join(build, "VelmoraUpdater.exe")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            log.write(line)
            message = line[len("I: hh:mm:ss "):].rstrip("\n")
            errors += line.startswith("E: ")
            if message == "Init: successfully done.":
                updateinfo_present = True
            elif message == "Updating allowedEntities: start":
                passes += 1
            elif message == "Updating updateinfo: finished":
                updateinfo_present = True
            elif message == "Deleted updateinfo file":
                updateinfo_present = False
            end_of_pass = message.startswith("Updating updateinfo: ")
            switch_seen = message.startswith(f"File {SWITCH} found")
            if message == "Updating allowedEntities: start" and passes in samples:
                plan.hold(passes + 1)
            if end_of_pass and passes in samples:
                if not plan.held.wait(10):
                    sys.exit(f"pass {passes + 1} did not begin")
                at_once = counters(probe, proc.pid)["threads"]
                time.sleep(args.quiet)
                stat = counters(probe, proc.pid)
                stat["at_once"] = at_once
                temps = len(glob.glob(os.path.join(data, "~*.tmp")))
                rows.append((passes, stat, temps, time.monotonic() - start))
                print(f"  pass {passes:5d}: handles {stat['handles']:4d}, private {stat['private'] / 1024:8.0f} KB, "
                      f"working set {stat['ws'] / 1024:8.0f} KB, threads {stat['threads']:3d} ({at_once} at once), "
                      f"temp files {temps}, {time.monotonic() - start:6.1f} s", flush=True)
                if passes == args.passes:
                    break  # stopped while the next pass waits for its first response
                plan.release.set()
            # The switch is present for passes 4 to 6 of every ten, on every other round as a
            # folder; never in the last pass, which ends with the update information's line.
            if end_of_pass and passes % 10 == 3 and not passes < args.passes <= passes + 3:
                path = os.path.join(data, SWITCH)
                if (passes // 10) % 2:
                    os.makedirs(path, exist_ok=True)
                else:
                    open(path, "w").close()
            if switch_seen and passes % 10 == 6:
                path = os.path.join(data, SWITCH)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        else:
            sys.exit(f"the updater ended early, after pass {passes}")
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
        # What was served before the stop; the held request, released now, reaches nobody.
        with plan.lock:
            last_good = dict(plan.last_good)
        plan.release.set()
        probe.close()
        log.close()
        server.stop()
        subprocess.call([WINE_PREFIX, "teardown", arch, prefix, build])
    wall = time.monotonic() - start
    quiet_time = args.quiet * len(rows)

    print(f"\n{passes} passes in {wall:.0f} s ({(wall - quiet_time) / passes * 1000:.0f} ms per pass besides "
          f"{quiet_time:.0f} s of quiet holds), {errors} error lines logged, "
          f"exit status {status}; server replies: " + ", ".join(f"{k} {v}" for k, v in sorted(plan.outcomes.items())))
    print(f"  {'pass':>6s} {'handles':>8s} {'private KB':>11s} {'working set KB':>15s} {'threads':>8s} "
          f"{'at once':>8s} {'temp files':>11s}")
    for p, stat, temps, _ in rows:
        print(f"  {p:6d} {stat['handles']:8d} {stat['private'] / 1024:11.0f} {stat['ws'] / 1024:15.0f} "
              f"{stat['threads']:8d} {stat['at_once']:8d} {temps:11d}")

    goals = []
    after = [(p, s) for p, s, _, _ in rows if p >= 10]
    if after:
        handles = sorted({s["handles"] for _, s in after})
        threads = sorted({s["threads"] for _, s in after})
        goals.append((f"handles at the quiet points from pass 10 on: {handles} (constant)", len(handles) == 1))
        goals.append((f"threads at the quiet points from pass 10 on: {threads} (constant)", len(threads) == 1))
        goals.append(private_goal(after))
    left = sorted(os.path.basename(t) for t in glob.glob(os.path.join(data, "~*.tmp")))
    temps = len(left)
    goals.append((f"temporary files left at the end: {temps} (none) {' '.join(left)}", temps == 0 and all(t == 0 for _, _, t, _ in rows)))
    for remote, local in (("allowedEntities", "allowedEntities"), ("restrictedEntities", "restrictedEntities"),
                          ("updateinfo", "updateinfo.txt")):
        path = os.path.join(data, local)
        stored = open(path, "rb").read() if os.path.isfile(path) else None
        expected = last_good.get(remote)
        if remote == "updateinfo" and not updateinfo_present:
            expected = None
        what = "absent" if expected is None else "the last good response"
        goals.append((f"{local} is {what}", stored == expected))
    print()
    for text, ok in goals:
        print(f"  {'met' if ok else 'NOT MET':8s} {text}")
    sys.exit(0 if all(ok for _, ok in goals) else 1)


if __name__ == "__main__":
    main()
