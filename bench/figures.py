"""Figures shared by speed.py and soak.py: how sure a median is, a slope and its error, and how
busy the rest of the machine was while we measured. Standard library only."""

import math
import os
import statistics
import threading
import time


def median_interval(values, confidence=0.95):
    """A distribution-free interval for the median: the k-th smallest and k-th largest value,
    with the largest k whose coverage (from the binomial distribution with p = 1/2) is at least
    `confidence`. Returns (low, high, coverage); with too few values for that coverage, the
    minimum and maximum and what they cover."""
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        raise ValueError("no values")
    best = (ordered[0], ordered[-1], 1 - 2 * 0.5 ** n)
    below = 0  # P(B <= k - 1) for B ~ Binomial(n, 1/2)
    for k in range(1, n // 2 + 1):
        below += math.comb(n, k - 1) / 2 ** n
        coverage = 1 - 2 * below
        if coverage < confidence:
            break
        best = (ordered[k - 1], ordered[n - k], coverage)
    return best


# Two-sided 97.5% quantiles of Student's t for 1 to 30 degrees of freedom; 1.96 beyond.
T975 = [12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228, 2.201, 2.179, 2.160, 2.145,
        2.131, 2.120, 2.110, 2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048,
        2.045, 2.042]


def slope(xs, ys):
    """Least-squares slope of ys over xs and the half-width of its 95% interval (0 when the
    points lie on a line; infinite with fewer than three points)."""
    n = len(xs)
    if n < 2 or len(set(xs)) < 2:
        raise ValueError("need two different x values")
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    if n < 3:
        return b, math.inf
    residual = sum((y - my - b * (x - mx)) ** 2 for x, y in zip(xs, ys))
    error = math.sqrt(residual / (n - 2) / sxx)
    return b, error * (T975[n - 3] if n - 2 <= len(T975) else 1.96)


class LoadWatch:
    """Samples, once a second in a thread, how many threads of other programs are runnable: a
    load average with this run's own processes taken out. Ours are those in this process's
    user namespace (scripts/sandbox.sh makes one for the run: the Wine processes, wineserver,
    the test servers); what we cannot look at is someone else's. The 1-minute load average
    counts our own work too, so it cannot tell by itself whether anybody else was busy."""

    def __init__(self, interval=1.0):
        self.interval = interval
        self.samples = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.ours = {}  # pid -> whether it is in our user namespace
        try:
            self.namespace = os.readlink("/proc/self/ns/user")
        except OSError:
            self.namespace = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def is_ours(self, pid):
        known = self.ours.get(pid)
        if known is None:
            try:
                known = os.readlink(f"/proc/{pid}/ns/user") == self.namespace
            except OSError:
                known = False
            self.ours[pid] = known
        return known

    def others_running(self):
        count = 0
        seen = set()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            seen.add(pid)
            if self.is_ours(pid):
                continue
            try:
                tasks = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tasks:
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat", "rb") as f:
                        state = f.read().rsplit(b")", 1)[1].split()[0]
                except (OSError, IndexError):
                    continue
                count += state == b"R"
        for gone in set(self.ours) - seen:  # pids are reused
            del self.ours[gone]
        return count

    def run(self):
        while not self.stop.wait(self.interval):
            value = self.others_running()
            with self.lock:
                self.samples.append(value)

    def mark(self):
        """A point to measure from: pass it to others_since."""
        with self.lock:
            return len(self.samples)

    def others_since(self, mark):
        """The mean number of other programs' runnable threads since `mark` (None: no sample yet)."""
        with self.lock:
            taken = self.samples[mark:]
        return statistics.fmean(taken) if taken else None

    def close(self):
        self.stop.set()
        self.thread.join()


def best_anchor_ratios(subject, anchors):
    """Per round, the subject's time over the faster anchor's in that same round. `subject`:
    one time per round; `anchors`: name -> one time per round. Returns the ratios and, per
    round, the name of the anchor that was faster (the first named on a tie). Taking the
    faster anchor of each round, not the anchor with the faster median, keeps a slow run of
    one anchor from ever flattering the subject."""
    names = list(anchors)
    if not names or any(len(anchors[n]) != len(subject) for n in names):
        raise ValueError("every anchor needs one time per round")
    ratios, faster = [], []
    for i, time in enumerate(subject):
        best = min(names, key=lambda n: anchors[n][i])
        ratios.append(time / anchors[best][i])
        faster.append(best)
    return ratios, faster


def verdict(low, high, goal, others, busy):
    """The verdict on "at most `goal`" from the 95% interval [low, high] of a measured ratio:
    withheld when other programs' mean runnable threads (`others`) exceeded `busy`, met or not
    met only when the whole interval lies on one side of the goal."""
    if others is None or others > busy:
        return "no verdict: the machine was busy"
    if high <= goal:
        return "met"
    if low > goal:
        return "NOT MET"
    return "undecided: the interval straddles the goal"


def loadavg():
    return os.getloadavg()[0]
