"""The statistics behind the benchmark's and the soak's verdicts."""

import contextlib
import io
import random
import unittest

import figures
import soak


class MedianInterval(unittest.TestCase):
    def test_order_statistics_and_coverage(self):
        # (n, 1-based ranks of the interval, coverage): the usual table for 95%.
        cases = [
            (5, (1, 5), 0.9375),  # too few for 95%: the extremes, and what they cover
            (6, (1, 6), 0.96875),
            (9, (2, 8), 0.9609),
            (12, (3, 10), 0.9614),
            (20, (6, 15), 0.9586),
            (30, (10, 21), 0.9572),
        ]
        for n, (low, high), coverage in cases:
            with self.subTest(n=n):
                values = random.Random(n).sample(range(1000), n)
                ordered = sorted(values)
                lo, hi, cover = figures.median_interval(values)
                self.assertEqual((lo, hi), (ordered[low - 1], ordered[high - 1]))
                self.assertAlmostEqual(cover, coverage, places=4)

    def test_covers_the_median_as_often_as_it_says(self):
        rng = random.Random(1)
        for n in (9, 20):
            with self.subTest(n=n):
                trials, hits = 4000, 0
                for _ in range(trials):
                    lo, hi, coverage = figures.median_interval([rng.expovariate(1) for _ in range(n)])
                    hits += lo <= 0.6931471805599453 <= hi  # the median of Exp(1): ln 2
                self.assertGreater(hits / trials, coverage - 0.02)


class Slope(unittest.TestCase):
    def test_exact_line(self):
        b, error = figures.slope([10, 50, 100, 150], [7, 11, 16, 21])
        self.assertAlmostEqual(b, 0.1)
        self.assertAlmostEqual(error, 0)

    def test_interval_holds_the_true_slope_and_tells_a_leak_from_noise(self):
        rng = random.Random(2)
        xs = list(range(500, 1001, 50))
        cases = [  # (true slope per pass, whether the interval must exclude zero)
            (0.0, False),
            (0.17, True),  # 17 units per 100 passes beside noise of +-4
        ]
        for true, leak in cases:
            with self.subTest(true=true):
                misses = 0
                for _ in range(400):
                    ys = [9000 + true * x + rng.uniform(-4, 4) for x in xs]
                    b, error = figures.slope(xs, ys)
                    misses += not b - error <= true <= b + error
                    if leak:
                        self.assertGreater(b - error, 0)
                self.assertLess(misses / 400, 0.08)

    def test_too_few_points(self):
        self.assertEqual(figures.slope([1, 2], [3, 5]), (2.0, float("inf")))
        with self.assertRaises(ValueError):
            figures.slope([4, 4, 4], [1, 2, 3])


class BestAnchor(unittest.TestCase):
    def test_the_faster_anchor_of_each_round(self):
        subject = [2.0, 2.0, 3.0, 1.0]
        anchors = {"sync": [4.0, 1.0, 3.0, 2.0], "async": [2.5, 1.6, 3.0, 0.5]}
        ratios, faster = figures.best_anchor_ratios(subject, anchors)
        self.assertEqual(ratios, [2.0 / 2.5, 2.0 / 1.0, 1.0, 2.0])
        self.assertEqual(faster, ["async", "sync", "sync", "async"])  # a tie goes to the first named

    def test_a_bimodal_anchor_does_not_flatter_the_subject(self):
        # The synchronous anchor is slow in half the rounds (as measured under Wine); the
        # asynchronous one is steady. Against the sync anchor alone the subject would look
        # about twice as fast in those rounds; against the faster of the two it never does.
        rng = random.Random(3)
        rounds = 30
        subject = [2.0 + rng.uniform(-0.05, 0.05) for _ in range(rounds)]
        sync = [(1.9 if i % 2 else 4.0) + rng.uniform(-0.05, 0.05) for i in range(rounds)]
        steady = [2.0 + rng.uniform(-0.05, 0.05) for _ in range(rounds)]
        ratios, _ = figures.best_anchor_ratios(subject, {"sync": sync, "async": steady})
        alone = [s / a for s, a in zip(subject, sync)]
        self.assertLess(min(alone), 0.6)
        self.assertGreater(min(ratios), 0.95)
        lo, hi, _ = figures.median_interval(ratios)
        self.assertGreater(lo, 0.97)

    def test_times_per_round_must_match(self):
        with self.assertRaises(ValueError):
            figures.best_anchor_ratios([1.0, 2.0], {"sync": [1.0]})
        with self.assertRaises(ValueError):
            figures.best_anchor_ratios([1.0], {})


class Verdict(unittest.TestCase):
    def test_table(self):
        cases = [  # (interval, others' load, verdict on "at most 1.1" with 0.25 as busy)
            ((1.02, 1.08), 0.0, "met"),
            ((1.02, 1.10), 0.25, "met"),
            ((1.11, 1.20), 0.1, "NOT MET"),
            ((1.05, 1.15), 0.0, "undecided: the interval straddles the goal"),
            ((1.02, 1.08), 0.26, "no verdict: the machine was busy"),
            ((1.11, 1.20), 3.0, "no verdict: the machine was busy"),
            ((1.02, 1.08), None, "no verdict: the machine was busy"),  # never sampled
        ]
        for (low, high), others, expected in cases:
            with self.subTest(low=low, high=high, others=others):
                self.assertEqual(figures.verdict(low, high, 1.1, others, 0.25), expected)


class SoakPrivateBytes(unittest.TestCase):
    """The soak's goal on private bytes, on series shaped like the measured ones: flat after the
    allocator settles, a one-time step, Wine's heap growing by 68 KB steps under a leak."""

    def test_table(self):
        passes = [10, *range(50, 1001, 50)]

        def settle(p):  # the first passes' growth, then flat with page-sized noise
            return 8560 + min(p, 400) * 0.4 + (4 if p % 150 == 0 else 0)

        cases = [
            ("settled", settle, True),
            ("one step in the second half", lambda p: settle(p) + (156 if p >= 750 else 0), True),
            ("one step at the middle", lambda p: settle(p) + (156 if p >= 500 else 0), True),
            ("a leak of 68 KB per 100 passes", lambda p: settle(p) + 68 * (p // 100), False),
            ("a leak of 68 KB per 200 passes", lambda p: settle(p) + 68 * (p // 200), False),
            ("two steps in the second half", lambda p: settle(p) + (156 if p >= 600 else 0) + (156 if p >= 850 else 0), False),
        ]
        for label, kb, met in cases:
            with self.subTest(label):
                after = [(p, {"private": int(kb(p)) * 1024}) for p in passes]
                with contextlib.redirect_stdout(io.StringIO()):
                    text, ok = soak.private_goal(after)
                self.assertEqual(ok, met, text)


if __name__ == "__main__":
    unittest.main()
