#!/usr/bin/env python3
"""The update server's cost of a large list: nginx with the shipped configuration, one worker,
on loopback, loaded by h2load with a fresh TLS connection per request (as the updater makes
them) and gzip accepted. Each list size is served twice: compressed on every request (a plain
folder without .gz, nginx's on-the-fly gzip) and from its published .gz (server/publish,
gzip_static). A benchmark: it prints figures (min / median / max over the runs) and asserts
nothing.

    scripts/sandbox.sh bench/server_speed.py [--reps N] [--sizes 1,10] [--requests 1:400,10:60]

Requests/s is h2load's; CPU per request is the nginx process's user + system time over the run
(from /proc) divided by the requests. The machine is shared: the load average is printed
before and after.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_NGINX = os.path.join(TOP, "tools", "run-nginx.sh")
MAKE_CERTS = os.path.join(TOP, "tools", "make-certs.sh")
PUBLISH = os.path.join(TOP, "server", "publish")
SAMPLE = os.path.join(TOP, "server", "sample")
HOST = "updates.almerit.de"
MB = 1 << 20


def make_list(path, size):
    """A list like the real ones: one mail domain a line, made-up names (about 3:1 with gzip)."""
    rnd = random.Random(size)
    letters = "abcdefghijklmnopqrstuvwxyz"
    tlds = ["de", "com", "org", "net", "eu", "at", "ch", "example"]
    lines, total = [], 0
    while total < size:
        name = "".join(rnd.choice(letters) for _ in range(rnd.randint(4, 14)))
        sub = rnd.choice(["", "", "mail.", "post.", "mx."])
        line = f"{sub}{name}.{rnd.choice(tlds)}\n"
        lines.append(line)
        total += len(line)
    with open(path, "w") as f:
        f.write("".join(lines)[:size])


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_h2load(url, requests, clients):
    out = subprocess.run(["h2load", "-n", str(requests), "-c", str(clients), "-t", "1", "--h1",
                          "-H", "Connection: close", "-H", "Accept-Encoding: gzip", url],
                         capture_output=True, text=True, timeout=900).stdout
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", out)
    rate = re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out)
    if not done or not rate or done.group(1) != done.group(2) or int(done.group(2)) != requests:
        raise RuntimeError(f"h2load: {out}")
    traffic = re.search(r"traffic: \S+ \((\d+)\) total", out)
    return float(rate.group(1)), int(traffic.group(1)) / requests if traffic else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--sizes", default="1,10", help="list sizes in MB")
    parser.add_argument("--requests", default="1:400,10:60", help="requests per run for each size, MB:N")
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()
    if not os.environ.get("VELMORA_IN_SANDBOX"):
        sys.exit("run inside scripts/sandbox.sh")
    if not shutil.which("h2load"):
        sys.exit("h2load is missing: scripts/setup.sh --bench installs it")
    sizes = [int(s) for s in args.sizes.split(",")]
    per_size = {int(k): int(v) for k, v in (p.split(":") for p in args.requests.split(","))}

    work = tempfile.mkdtemp(prefix="velmora-serverspeed-")
    try:
        certs = os.path.join(work, "certs")
        subprocess.check_call([MAKE_CERTS, certs, HOST])
        print(f"machine: {os.cpu_count()} cores, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
              f"at the start")
        print(f"nginx with server/nginx/velmora-update.conf, one worker, loopback; h2load --h1, {args.clients} "
              f"clients, Connection: close (a full TLS handshake per request, RSA-2048), Accept-Encoding: gzip; "
              f"{args.reps} runs each")
        print(f"  {'':40s} {'req/s min':>10s} {'median':>8s} {'max':>8s}   {'CPU ms/req min':>14s} {'median':>8s} "
              f"{'max':>8s}   {'bytes/req':>10s}")
        for mb in sizes:
            plain = os.path.join(work, f"plain-{mb}")
            os.makedirs(plain)
            for name in ("restrictedEntities", "updateinfo"):
                shutil.copy(os.path.join(SAMPLE, name), plain)
            make_list(os.path.join(plain, "allowedEntities"), mb * MB)
            root = os.path.join(work, f"root-{mb}")
            os.makedirs(root)
            subprocess.check_call([PUBLISH, root, plain], stdout=subprocess.DEVNULL)
            for label, data in (("on-the-fly gzip (no .gz)", plain), ("gzip_static (published .gz)", root)):
                nginx = os.path.join(work, "nginx")
                subprocess.check_call([RUN_NGINX, "start", nginx, certs, data, f"{HOST}:443"])
                rates, cpus, sent = [], [], 0
                try:
                    pid = int(open(os.path.join(nginx, "nginx.pid")).read())
                    url = f"https://{HOST}/v1/allowedEntities/?version=1.0.12"
                    run_h2load(url, 10, 2)  # warm: the file in the page cache
                    for _ in range(args.reps):
                        before = cpu_seconds(pid)
                        rate, sent = run_h2load(url, per_size[mb], args.clients)
                        cpus.append((cpu_seconds(pid) - before) * 1000 / per_size[mb])
                        rates.append(rate)
                finally:
                    subprocess.call([RUN_NGINX, "stop", nginx])
                    time.sleep(0.5)
                r, c = [statistics.median(v) for v in (rates, cpus)]
                print(f"  {f'{mb} MB list, {label}':40s} {min(rates):10.1f} {r:8.1f} {max(rates):8.1f}   "
                      f"{min(cpus):14.2f} {c:8.2f} {max(cpus):8.2f}   {sent:10.0f}", flush=True)
        print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} at the end")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
