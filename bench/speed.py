#!/usr/bin/env python3
"""The updater's speed beside the minimal WinHTTP clients and curl, and the update server's capacity.
A benchmark: it prints figures (min / median / max over the runs) and asserts nothing.

    scripts/sandbox.sh bench/speed.py [--only startup,body,server] [BUILD_DIR]

BUILD_DIR defaults to build/windows-x64 (built; build/windows-x86 for the shipped file, slow under
qemu: use --mb 64). Sections:
  startup  the start-up fetch of the three sample files from nginx with the shipped configuration:
           the updater (process start to "Executing update process every") beside bench/minclient.exe,
           synchronous and --async (process start to its "fetched" line), wall time and CPU time
           (user + system).
  body     allowedEntities as a large body (identity and gzip-coded) from tools/update_server.py:
           the same three programs and curl, time, CPU time and peak working set; the peak working
           set over body sizes; and each run's time and peak for a body that takes several seconds.
  server   h2load against nginx with the shipped configuration on loopback (scripts/setup.sh --bench
           installs it): a fresh TLS handshake per request (RSA-2048 and ECDSA P-256) and keep-alive.

How the updater is compared with the minimal client (start-up fetch, and the --mb body): the
programs run in rounds, one run each, the order rotating from round to round; the minimal client
runs twice a round, synchronous and asynchronous, and the anchor of a round is the faster of the
two in that round; the ratio updater / anchor is taken within each round (all runs saw nearly
the same machine). Each
comparison runs at least --runs rounds and then stops once the distribution-free 95% interval of
the median ratio lies within --spread of the median, or at --max-runs. It prints the median
ratio with that interval, and the verdict on the goal only when the interval lies wholly on one
side of it. Beside the 1-minute load average (which counts this benchmark's own work) it samples
once a second how many threads of other programs are runnable; above 0.25 on average the
machine was busy and the verdict is withheld.

Options:
  --runs N         least rounds of a timed comparison (9)
  --max-runs N     most rounds of a timed comparison (30)
  --spread F       how close the median ratio's interval must be to stop early (0.03: within 3%)
  --reps N         rounds of the working-set figures (5-byte body and --sweep sizes) and h2load runs (5)
  --mb MB          the large body's size (256)
  --sweep 16,64    further body sizes for the working-set table
  --long MB        an identity body that takes several seconds (768; 0: none)
  --requests N     h2load requests per fresh-connection run (3000)
  --only LIST      sections to run (startup,body,server)
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))
import update_server as us  # noqa: E402

import figures  # noqa: E402  (beside this script)

WINE_RUN = os.path.join(TOP, "scripts", "wine-run.sh")
WINE_PREFIX = os.path.join(TOP, "scripts", "wine-prefix.sh")
RUN_NGINX = os.path.join(TOP, "tools", "run-nginx.sh")
SAMPLE = os.path.join(TOP, "server", "sample")
FILES = [("allowedEntities", "allowedEntities"), ("restrictedEntities", "restrictedEntities"),
         ("updateinfo", "updateinfo.txt")]
MB = 1 << 20
# The minimal client's two ways, each round's faster one being the anchor: name -> --async.
ANCHORS = {"minclient": False, "minclient-async": True}
# Other programs' runnable threads, on average, above which a timed comparison gives no verdict.
BUSY = 0.25


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Bench:
    def __init__(self, build, reps):
        self.build = build
        self.reps = reps
        self.arch = "x86" if "x86" in os.path.basename(build) else "x64"
        self.prefix = os.path.join(build, "wineprefix")
        cache = open(os.path.join(build, "CMakeCache.txt")).read()
        self.server = re.search(r"^UPDATE_SERVER:STRING=(.*)$", cache, re.M).group(1)
        self.host = self.server.split(":")[0]
        self.data = os.path.join(self.prefix, "drive_c", "ProgramData", "Almerit", "Velmora")
        # The program's version, which every request carries in its query.
        self.version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)

    def url(self, remote):
        return f"https://{self.server}/v1/{remote}/?version={self.version}"

    def __enter__(self):
        subprocess.check_call([WINE_PREFIX, "setup", self.arch, self.prefix, self.build, self.server])
        return self

    def __exit__(self, *exc):
        subprocess.call([WINE_PREFIX, "teardown", self.arch, self.prefix, self.build])

    def clear_data(self):
        shutil.rmtree(self.data, ignore_errors=True)
        os.makedirs(self.data)

    def run_until(self, program, args, line):
        """Starts a Windows program, waits for `line` on its standard error; returns the wall
        seconds to it, and the process's peak working set (MB) and CPU seconds (user + system) by
        then. Both come from the kernel's view of the Wine process, whose Unix pid is the
        program's: under Wine the working set is the resident set, and Wine answers neither
        figure for another process (GetProcessTimes and the peak working set from outside
        are not the process's)."""
        self.clear_data()
        start = time.monotonic()
        proc = subprocess.Popen([WINE_RUN, self.arch, self.prefix, program, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seen = []
        try:
            for text in proc.stderr:
                seen.append(text)
                if line in text:
                    break
            else:
                raise RuntimeError(f"{os.path.basename(program)} ended without {line!r}:\n{''.join(seen)}")
            elapsed = time.monotonic() - start
            fields = open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            status = open(f"/proc/{proc.pid}/status").read()
            peak = int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1)) / 1024
            if any(t.startswith("E: ") for t in seen):
                raise RuntimeError(f"{os.path.basename(program)} logged an error:\n{''.join(seen)}")
            return elapsed, peak, cpu
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            time.sleep(0.5)  # let Wine finish delivering the Ctrl+C before the next start

    def updater(self):
        return self.run_until(os.path.join(self.build, "VelmoraUpdater.exe"), [], "Executing update process every")

    def minclient(self, asynchronous=False):
        args = (["--async"] if asynchronous else []) + ["--hold", winpath(self.data)]
        for remote, local in FILES:
            args += [self.url(remote), local]
        return self.run_until(os.path.join(self.build, "minclient.exe"), args, "fetched 3 files")

    def minclients(self):
        """The two minimal clients, (name, function) pairs: the anchors of a comparison."""
        return [(name, lambda a=a: self.minclient(a)) for name, a in ANCHORS.items()]

    def check_stored(self, served):
        for remote, local in FILES:
            with open(os.path.join(self.data, local), "rb") as f:
                if f.read() != served[remote]:
                    raise RuntimeError(f"{local} differs from what was served")


def stats(values):
    return min(values), statistics.median(values), max(values)


def row(label, values, fmt="{:8.3f}"):
    lo, mid, hi = stats(values)
    print(f"  {label:52s} " + " ".join(fmt.format(v) for v in (lo, mid, hi)))
    return mid


def header(title, unit):
    print(f"\n{title}\n  {'':52s} {'min':>8s} {'median':>8s} {'max':>8s}   ({unit})")


class Comparison:
    """The programs of one comparison run in rounds, one run each per round, the order rotated
    from round to round (A B C, B C A, C A B, ...), so that none always runs first. The first program's wall time is taken per round over the faster of the anchors
    (ANCHORS: the two minimal clients) in the same round: all runs of a round see nearly the
    same machine. After `least` rounds it stops as soon as the 95% interval of the median of
    those ratios lies within `spread` of the median, or after `most` rounds."""

    def __init__(self, watch, least, most, spread):
        self.watch, self.least, self.most, self.spread = watch, least, max(most, least), spread

    def run(self, programs):
        """programs: (name, function) pairs; each function runs its program once, checks what it
        stored, and returns (wall seconds, peak working set MB, CPU seconds)."""
        self.runs = {name: [] for name, _ in programs}
        self.ratios = []
        first = programs[0][0]
        anchors = [name for name, _ in programs if name in ANCHORS]
        mark = self.watch.mark()
        self.load_start = figures.loadavg()
        rounds = 0
        while rounds < self.most:
            turn = rounds % len(programs)
            for name, fn in programs[turn:] + programs[:turn]:
                self.runs[name].append(fn())
            self.ratios, self.faster = figures.best_anchor_ratios(
                [r[0] for r in self.runs[first]], {n: [r[0] for r in self.runs[n]] for n in anchors})
            rounds += 1
            if rounds >= self.least and self.settled():
                break
        self.load_end = figures.loadavg()
        self.others = self.watch.others_since(mark)
        return self.runs

    def settled(self):
        mid = statistics.median(self.ratios)
        lo, hi, coverage = figures.median_interval(self.ratios)
        return coverage >= 0.95 and max(mid - lo, hi - mid) <= self.spread * mid

    def report(self, what, goal):
        """The per-round ratio with its interval, the load, and the verdict on `goal` (None: no
        goal), withheld when other programs were busy."""
        mid = statistics.median(self.ratios)
        lo, hi, coverage = figures.median_interval(self.ratios)
        print(f"  {what} per round: median {mid:.3f}, {100 * coverage:.0f}% interval {lo:.3f}-{hi:.3f}, "
              f"min {min(self.ratios):.3f}, max {max(self.ratios):.3f} ({len(self.ratios)} rounds, "
              f"{'settled' if self.settled() else 'NOT settled'} within {100 * self.spread:.0f}%)")
        print("  the faster anchor: " + ", ".join(f"{name} in {self.faster.count(name)} rounds" for name in ANCHORS
                                                if name in self.runs))
        first = next(iter(self.runs))
        for name in ANCHORS:
            if name in self.runs:  # each anchor alone, for comparison with earlier figures
                alone = [a[0] / b[0] for a, b in zip(self.runs[first], self.runs[name])]
                lo_, hi_, _ = figures.median_interval(alone)
                print(f"  {first} / {name} alone: median {statistics.median(alone):.3f} "
                      f"(interval {lo_:.3f}-{hi_:.3f}, min {min(alone):.3f}, max {max(alone):.3f})")
        others = "not sampled" if self.others is None else f"{self.others:.2f}"
        print(f"  load: 1-minute load average {self.load_start:.2f} at the start, {self.load_end:.2f} at the end "
              f"(our own runs included); other programs' runnable threads {others} on average (quiet: <= {BUSY})")
        if goal is None:
            return
        decided = figures.verdict(lo, hi, goal, self.others, BUSY)
        if decided.startswith("no verdict"):
            print(f"  *** NO VERDICT on the goal (<= {goal}): other programs were busy while this ran; "
                  f"the figures above do not stand for a quiet machine ***")
        else:
            # A settled comparison stops early, so only a narrower --spread buys it more rounds.
            more = "a narrower --spread and a larger --max-runs" if self.settled() else "a larger --max-runs"
            print(f"  goal <= {goal}: {decided}" + (f" (more rounds: {more})" if decided.startswith("undecided") else ""))


def startup_section(b, compare):
    work = tempfile.mkdtemp(prefix="velmora-speed-")
    certs = os.path.join(b.build, "certs")
    subprocess.check_call([RUN_NGINX, "start", work, certs, SAMPLE, b.server])
    served = {remote: open(os.path.join(SAMPLE, remote), "rb").read() for remote, _ in FILES}

    def checked(fn):
        def run():
            figures_ = fn()
            b.check_stored(served)
            return figures_
        return run

    try:
        runs = compare.run([("updater", checked(b.updater))] + [(n, checked(fn)) for n, fn in b.minclients()])
    finally:
        subprocess.call([RUN_NGINX, "stop", work])
        shutil.rmtree(work, ignore_errors=True)
    header(f"Start-up fetch of the three sample files from nginx, {len(compare.ratios)} rounds, order rotating",
           "seconds")
    wall = {n: row(f"{n}: wall, start to its line", [r[0] for r in rs]) for n, rs in runs.items()}
    cpu = {n: row(f"{n}: CPU user+system, start to its line", [r[2] for r in rs]) for n, rs in runs.items()}
    print(f"  {'':52s} {'':8s} {'':8s} {'':8s}   (MB)")
    for n, rs in runs.items():
        row(f"{n}: peak working set", [r[1] for r in rs], "{:8.1f}")
    for name in ANCHORS:
        print(f"  ratio of medians, updater / {name}: wall {wall['updater'] / wall[name]:.3f}, "
              f"CPU {cpu['updater'] / max(cpu[name], 1e-9):.3f}")
    compare.report("updater / faster minimal client, wall time", 1.5)


def make_bodies(cache, sizes):
    """Random bodies: identity ones of random bytes; gzip ones of base64 text lines, pre-coded."""
    os.makedirs(cache, exist_ok=True)
    paths = {}
    for mb in sizes:
        raw = os.path.join(cache, f"identity-{mb}")
        if not os.path.exists(raw):
            subprocess.check_call(f"head -c {mb * MB} /dev/urandom > {raw}.new && mv {raw}.new {raw}", shell=True)
        text = os.path.join(cache, f"text-{mb}")
        coded = text + ".gz"
        if not os.path.exists(coded):
            subprocess.check_call(f"head -c {mb * MB * 3 // 4} /dev/urandom | base64 -w 76 | head -c {mb * MB} > {text} "
                                  f"&& gzip -1 -c {text} > {coded}.new && mv {coded}.new {coded}", shell=True)
        paths[mb] = {"identity": (raw, raw), "gzip": (coded, text)}
    return paths


def serve_bodies(b, routes_for):
    """tools/update_server.py on the update server's port with these replies, in its own process."""
    code = ("import sys, signal, threading; sys.path.insert(0, sys.argv[1]); import update_server as us\n"
            "s = us.UpdateServer(sys.argv[2], sys.argv[3], port=int(sys.argv[4]))\n"
            "for path, body, coding in zip(*[iter(sys.argv[5:])] * 3):\n"
            "    s.routes[path] = us.Reply('HTTP/1.1 200 OK', [('Content-Encoding', coding)] if coding != 'identity' else [], body)\n"
            "s.start(); print('serving', flush=True); done = threading.Event()\n"
            "signal.signal(signal.SIGTERM, lambda *_: done.set()); done.wait(); s.stop()\n")
    certs = os.path.join(b.build, "certs")
    port = b.server.split(":")[1] if ":" in b.server else "443"
    args = []
    for path, (body, coding) in routes_for.items():
        args += [path, body, coding]
    proc = subprocess.Popen([sys.executable, "-c", code, os.path.join(TOP, "tools"), os.path.join(certs, "server.pem"),
                             os.path.join(certs, "server.key"), port, *args], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()
    return proc


def body_section(b, mb, sweep, long_mb, compare):
    cache = os.path.join(b.build, "bench-bodies")
    sizes = sorted(set(sweep + [mb]))
    bodies = make_bodies(cache, sizes)
    small = os.path.join(cache, "five")
    with open(small, "wb") as f:
        f.write(b"small")
    certs = os.path.join(b.build, "certs")
    served_small = {"restrictedEntities": b"restricted\n", "updateinfo": b"1.0.12\n"}
    for name, content in served_small.items():
        with open(os.path.join(cache, name), "wb") as f:
            f.write(content)

    def measure(body, coding, decoded, comparison):
        routes = {"/v1/allowedEntities/": (body, coding)}
        for name in served_small:
            routes[f"/v1/{name}/"] = (os.path.join(cache, name), "identity")
        server = serve_bodies(b, routes)
        size = os.path.getsize(decoded)

        def checked(name, fn):
            def run():
                figures_ = fn()
                if os.path.getsize(os.path.join(b.data, "allowedEntities")) != size:
                    raise RuntimeError(f"{name}: stored body has the wrong size")
                return figures_
            return run

        def curl():
            target = os.path.join(b.data, "curl-body")
            start = time.monotonic()
            # GNU time reports curl's own peak: a child of this process would inherit the
            # high-water mark of the Python process it was forked from.
            timed = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "curl", "-sS", "--cacert", os.path.join(certs, "ca.pem"),
                                    "-o", target, *(["--compressed"] if coding == "gzip" else []),
                                    b.url("allowedEntities")], capture_output=True, text=True, check=True)
            elapsed = time.monotonic() - start
            if os.path.getsize(target) != size:
                raise RuntimeError("curl: stored body has the wrong size")
            peak, user, system = timed.stderr.split()[-3:]
            return elapsed, int(peak) / 1024, float(user) + float(system)

        try:
            return comparison.run([("updater", checked("updater", b.updater))] +
                                  [(n, checked(n, fn)) for n, fn in b.minclients()] + [("curl", curl)])
        finally:
            server.terminate()
            server.wait()

    # The working-set figures take a fixed number of rounds; the times at the main size run
    # until their ratio has settled.
    fixed = Comparison(compare.watch, b.reps, b.reps, 0)
    results = {}
    timed = {}
    for coding in ("identity", "gzip"):
        results[(coding, 0)] = measure(small, "identity", small, fixed)
        for size in sizes:
            body, decoded = bodies[size][coding]
            if size == mb:
                timed[coding] = Comparison(compare.watch, compare.least, compare.most, compare.spread)
                results[(coding, size)] = measure(body, coding, decoded, timed[coding])
            else:
                results[(coding, size)] = measure(body, coding, decoded, fixed)

    for coding in ("identity", "gzip"):
        coded = os.path.getsize(bodies[mb][coding][0]) / MB
        header(f"allowedEntities as a {mb} MB body, {coding} ({coded:.0f} MB on the wire), the other two files small; "
               f"{len(timed[coding].ratios)} rounds, order rotating", "seconds; MB")
        big = results[(coding, mb)]
        base = results[(coding, 0)]
        mid, cpu = {}, {}
        programs = ("updater", *ANCHORS, "curl")
        for name in programs:
            mid[name] = row(f"{name}: time", [r[0] for r in big[name]])
        for name in programs:
            cpu[name] = row(f"{name}: CPU user+system", [r[2] for r in big[name]])
        for name in programs:
            row(f"{name}: peak working set, 5-byte body", [r[1] for r in base[name]], "{:8.1f}")
            row(f"{name}: peak working set, {mb} MB body", [r[1] for r in big[name]], "{:8.1f}")
        up_base = statistics.median(r[1] for r in base["updater"])
        up_big = statistics.median(r[1] for r in big["updater"])
        for name in ANCHORS:
            print(f"  ratio of medians, updater / {name}: time {mid['updater'] / mid[name]:.3f}, "
                  f"CPU {cpu['updater'] / max(cpu[name], 1e-9):.3f}")
        print(f"  updater peak working set {mb} MB vs 5 bytes: {100 * (up_big / up_base - 1):+.1f}% (goal within 5%)")
        timed[coding].report("updater / faster minimal client, time", 1.1)

    print("\nPeak working set by body size, median (min-max) in MB")
    print(f"  {'':26s}" + "".join(f"{'5 B' if s == 0 else str(s) + ' MB':>18s}" for s in [0] + sizes))
    for coding in ("identity", "gzip"):
        for name in ("updater", *ANCHORS):
            cells = []
            for size in [0] + sizes:
                lo, mid_, hi = stats([r[1] for r in results[(coding, size)][name]])
                cells.append(f"{mid_:6.1f} ({lo:.1f}-{hi:.1f})")
            print(f"  {name + ', ' + coding:26s}" + "".join(f"{c:>18s}" for c in cells))

    if long_mb:
        # The working set steps by about 1.3 MB in downloads that last longer than about 5 s,
        # whatever the coding and size: each run's time beside its peak shows it, for the
        # minimal client as for the updater.
        raw = os.path.join(cache, f"identity-{long_mb}")
        if not os.path.exists(raw):
            subprocess.check_call(f"head -c {long_mb * MB} /dev/urandom > {raw}.new && mv {raw}.new {raw}", shell=True)
        routes = {"/v1/allowedEntities/": (raw, "identity")}
        for name in served_small:
            routes[f"/v1/{name}/"] = (os.path.join(cache, name), "identity")
        server = serve_bodies(b, routes)
        try:
            runs = {"updater": [], **{name: [] for name in ANCHORS}}
            for _ in range(b.reps):
                for name, fn in [("updater", b.updater)] + b.minclients():
                    elapsed, peak, _ = fn()
                    runs[name].append((elapsed, peak))
        finally:
            server.terminate()
            server.wait()
        print(f"\nPeak working set against download time, {long_mb} MB identity body: each run's seconds / MB, "
              f"beside the 5-byte median")
        for name, rs in runs.items():
            base = statistics.median(r[1] for r in results[("identity", 0)][name])
            print(f"  {name:15s} {base:5.1f} MB | " + "  ".join(f"{t:4.1f} s / {m:4.1f}" for t, m in sorted(rs)))


def server_section(b, fresh_requests):
    if not shutil.which("h2load"):
        print("\nServer: h2load is missing; scripts/setup.sh --bench installs it")
        return
    work = tempfile.mkdtemp(prefix="velmora-h2load-")
    try:
        certs = os.path.join(work, "certs")
        os.makedirs(certs)
        ca = os.path.join(b.build, "certs")
        # Leaves from the test CA for both key types, the update server's name in each.
        for kind, keyargs in (("rsa", ["-newkey", "rsa:2048"]), ("ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"])):
            key, csr, pem = (os.path.join(certs, f"{kind}.{e}") for e in ("key", "csr", "pem"))
            subprocess.check_call(["openssl", "req", *keyargs, "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={b.host}"],
                                  stderr=subprocess.DEVNULL)
            ext = os.path.join(certs, "ext.cnf")
            with open(ext, "w") as f:
                f.write(f"subjectAltName=DNS:{b.host}\nextendedKeyUsage=serverAuth\n")
            subprocess.check_call(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"), "-CAkey",
                                   os.path.join(ca, "ca.key"), "-CAcreateserial", "-days", "30", "-sha256",
                                   "-extfile", ext, "-out", pem], stderr=subprocess.DEVNULL)
        port = b.server.split(":")[1] if ":" in b.server else "443"
        url = f"https://{b.host}:{port}/v1/updateinfo/?version={b.version}"
        # "Connection: close" makes nginx end each connection after its response and h2load
        # open a new one, with a full handshake: neither side keeps sessions (the shipped
        # configuration has no session cache and no tickets; h2load resumes nothing).
        fresh = ["--h1", "-H", "Connection: close"]
        cases = [
            ("RSA-2048, fresh TLS connection per request", "rsa", fresh, fresh_requests),
            ("ECDSA P-256, fresh TLS connection per request", "ecdsa", fresh, fresh_requests),
            ("RSA-2048, keep-alive (HTTP/1.1)", "rsa", ["--h1"], fresh_requests * 50),
            ("ECDSA P-256, keep-alive (HTTP/1.1)", "ecdsa", ["--h1"], fresh_requests * 50),
        ]
        header(f"Update server: nginx with the shipped configuration, one worker, loopback; h2load, 16 clients, "
               f"{b.reps} runs", "requests/s")
        figures = {}
        protocol = ""
        for label, kind, extra, requests in cases:
            # The shipped configuration names server.pem/server.key: give it this key type's pair.
            for e in ("pem", "key"):
                shutil.copy(os.path.join(certs, f"{kind}.{e}"), os.path.join(certs, f"server.{e}"))
            nginx = os.path.join(work, "nginx")
            subprocess.check_call([RUN_NGINX, "start", nginx, certs, SAMPLE, b.server])
            rates = []
            try:
                for _ in range(b.reps):
                    out = subprocess.run(["h2load", "-n", str(requests), "-c", "16", "-t", "1", *extra, url],
                                         capture_output=True, text=True, timeout=600).stdout
                    protocol = re.search(r"TLS Protocol: (\S+)", out).group(1)
                    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
                    rate = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out)
                    if not done or not rate or done.group(1) != done.group(2):
                        raise RuntimeError(f"h2load: {out}")
                    rates.append(float(rate.group(1)))
            finally:
                subprocess.call([RUN_NGINX, "stop", nginx])
                time.sleep(0.5)
            figures[label] = row(label, rates, "{:8.0f}")
        print(f"  negotiated: {protocol} (h2load offers TLS 1.3; Windows 10's WinHTTP uses TLS 1.2)")
        return figures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(TOP, "build", "windows-x64"))
    parser.add_argument("--runs", type=int, default=9, help="least rounds of a timed comparison")
    parser.add_argument("--max-runs", type=int, default=30, help="most rounds of a timed comparison")
    parser.add_argument("--spread", type=float, default=0.03,
                        help="stop a timed comparison once the median ratio's 95%% interval is within this fraction")
    parser.add_argument("--reps", type=int, default=5, help="rounds of the working-set figures and h2load runs")
    parser.add_argument("--mb", type=int, default=256)
    parser.add_argument("--sweep", default="16,64", help="further body sizes in MB for the working-set table")
    parser.add_argument("--long", type=int, default=768, help="MB of an identity body that takes several seconds; 0: none")
    parser.add_argument("--requests", type=int, default=3000, help="h2load requests per fresh-connection run")
    parser.add_argument("--only", default="startup,body,server")
    args = parser.parse_args()
    if not os.environ.get("VELMORA_IN_SANDBOX"):
        sys.exit("run inside scripts/sandbox.sh")
    sections = args.only.split(",")
    build = os.path.abspath(args.build)
    watch = figures.LoadWatch()
    compare = Comparison(watch, args.runs, args.max_runs, args.spread)
    with Bench(build, args.reps) as b:
        print(f"build {build}; machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at the start")
        if "startup" in sections:
            startup_section(b, compare)
        if "body" in sections:
            body_section(b, args.mb, [int(s) for s in args.sweep.split(",") if s], args.long, compare)
        if "server" in sections:
            server_section(b, args.requests)
        print(f"\nload average {os.getloadavg()[0]:.2f} at the end")
    watch.close()


if __name__ == "__main__":
    main()
