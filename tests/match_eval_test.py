#!/usr/bin/python3
"""Checks of bench/match-eval.py and the baseline matcher it is run against.

    tests/match_eval_test.py PATH/TO/quorvel-codegen [PATH/TO/quorvel]

The figures of the evaluation (calibration, margins) on hand-made answers, and a whole
evaluation run on a small synthetic corpus whose true answers are known; with the quorvel
program, bench/match-holdout.py's trials on that corpus too.
"""

import importlib.machinery
import json
import os
import subprocess
import sys
import tempfile
import types
import unittest
import wave

import numpy as np

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
CODEGEN = None
QUORVEL = None
RATE = 11025


def load(name):
    """The bench script bench/NAME.py as a module (its name has a dash, so no import)."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"),
                                                  os.path.join(BENCH, name + ".py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


evaluation = load("match-eval")


def fact(confidence, correct, transform="mp3"):
    return {"confidence": confidence, "correct": correct, "transform": transform,
            "error": None}


class Figures(unittest.TestCase):
    def test_calibration_table_ece_and_brier(self):
        facts = [fact(0.05, False), fact(0.95, True), fact(0.95, False), fact(0.55, True)]
        table, ece, brier = evaluation.calibration(facts)
        filled = [(c["lo"], c["n"], c["right"]) for c in table if c["n"]]
        self.assertEqual(filled, [(0.0, 1, 0), (0.5, 1, 1), (0.9, 2, 1)])
        # (|0.05 - 0| + |0.55 - 1| + |1.90 - 1|) / 4 and the mean of the squared errors.
        self.assertAlmostEqual(ece, 0.35)
        self.assertAlmostEqual(brier, (0.05 ** 2 + 0.05 ** 2 + 0.95 ** 2 + 0.45 ** 2) / 4)

    def test_confidence_one_falls_in_the_top_bin(self):
        table, ece, brier = evaluation.calibration([fact(1.0, True)])
        self.assertEqual(table[-1]["n"], 1)
        self.assertEqual((ece, brier), (0.0, 0.0))

    def test_targets(self):
        self.assertEqual(evaluation.wilson_interval(0, 0), (0.0, 1.0))
        lo, hi = evaluation.wilson_interval(5, 10)
        self.assertAlmostEqual(lo, 0.2366, places=4)
        self.assertAlmostEqual(hi, 0.7634, places=4)
        rows = [{"transform": "mp3", "n": 43, "identified": 42, "wrong_accepts": 0},
                {"transform": "aac", "n": 43, "identified": 41, "wrong_accepts": 0},
                {"transform": "tempo", "n": 40, "identified": 39, "wrong_accepts": 1},
                {"transform": "atempo", "n": 43, "identified": 0, "wrong_accepts": 0},
                {"transform": "unknown", "n": 10, "false_accepts": 0}]
        # Twenty queries at confidence 0.95 of which 10 were right: far outside the interval.
        table, ece, _ = evaluation.calibration([fact(0.95, k < 10) for k in range(20)])
        verdicts = [met for _, met in evaluation.targets(rows, table, ece)]
        # mp3, aac, tempo, unknown, wrong accepts, ECE, bins
        self.assertEqual(verdicts, [True, False, True, True, False, False, False])
        table, ece, _ = evaluation.calibration([fact(0.95, k < 19) for k in range(20)])
        self.assertEqual([met for _, met in evaluation.targets(rows[:1], table, ece)],
                         [True, True, True, True])

    def test_query_facts(self):
        truth = {"transform": "aac", "reference": "refs/b.wav", "offset": 10.0, "scale": 1.0}
        second = evaluation.evaluate_query({"query": "q", "matches": [
            {"name": "refs/a.wav", "score": 0.3, "confidence": 0.7, "offset": 1.0, "scale": 1.0},
            {"name": "refs/b.wav", "score": 0.2, "confidence": 0.1, "offset": 10.0, "scale": 1.0},
        ]}, truth)
        self.assertEqual((second["true_rank"], second["correct"], second["best_wrong"]),
                         (2, False, 0.3))
        self.assertIsNone(second["offset_error"])  # offsets count only for right answers
        first = evaluation.evaluate_query({"query": "q", "matches": [
            {"name": "refs/b.wav", "score": 0.4, "confidence": 0.9, "offset": 10.05, "scale": 1.02},
            {"name": "refs/a.wav", "score": 0.1, "confidence": 0.0, "offset": 3.0, "scale": 1.0},
        ]}, truth)
        self.assertTrue(first["correct"])
        self.assertAlmostEqual(first["offset_error"], 0.05)
        self.assertAlmostEqual(first["scale_error"], 0.02)
        rows = evaluation.summarise([first, second], 0.5)
        self.assertEqual((rows[0]["identified"], rows[0]["top1"], rows[0]["wrong_accepts"]),
                         (1, 1, 1))
        self.assertAlmostEqual(rows[0]["margin_min"], -0.1)
        none = evaluation.evaluate_query({"query": "q", "matches": []}, truth)
        self.assertEqual((none["confidence"], none["correct"], none["true_rank"]), (0.0, False, None))


def synthetic_track(seed, seconds):
    """Decaying tone bursts at random times and pitches over a little noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    x = 0.01 * rng.standard_normal(n)
    t = np.arange(int(0.4 * RATE)) / RATE
    for start in np.sort(rng.uniform(0, seconds - 0.5, int(seconds * 6))):
        f = rng.uniform(80, 5000)
        burst = rng.uniform(0.1, 0.4) * np.sin(2 * np.pi * f * t) * np.exp(-t * rng.uniform(5, 20))
        a = int(start * RATE)
        x[a:a + len(t)] += burst
    return x


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(x * 32767), -32768, 32767).astype("<i2").tobytes())


def fingerprint(folder, names, out):
    listing = "".join(n + "\n" for n in names)
    result = subprocess.run([CODEGEN, "-s"], input=listing, cwd=folder, capture_output=True,
                            text=True, check=True)
    with open(os.path.join(folder, out), "w") as f:
        f.write(result.stdout)


class WholeRun(unittest.TestCase):
    """match-eval.py with the baseline on three references, known offsets, one unknown."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        os.makedirs(os.path.join(d, "refs"))
        os.makedirs(os.path.join(d, "queries"))
        rows = []
        for k, offset in enumerate([4.0, 11.5, 20.25]):
            x = synthetic_track(k, 45.0)
            write_wav(os.path.join(d, "refs", "r%d.wav" % k), x)
            a = int(offset * RATE)
            write_wav(os.path.join(d, "queries", "q%d.wav" % k), x[a:a + 15 * RATE])
            rows.append("queries/q%d.wav\tclean\trefs/r%d.wav\t%.3f\t1.0000\t" % (k, k, offset))
        write_wav(os.path.join(d, "queries", "u.wav"), synthetic_track(99, 15.0))
        rows.append("queries/u.wav\tunknown\t-\t0.000\t1.0000\t")
        with open(os.path.join(d, "truth.tsv"), "w") as f:
            f.write("query\ttransform\treference\toffset_s\tscale\tnote\n" + "\n".join(rows) + "\n")
        fingerprint(d, ["refs/r%d.wav" % k for k in range(3)], "refs.json")
        fingerprint(d, ["queries/q%d.wav" % k for k in range(3)], "queries-clean.json")
        fingerprint(d, ["queries/u.wav"], "queries-unknown.json")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_eval(self, tool, *extra):
        return subprocess.run([sys.executable, os.path.join(BENCH, "match-eval.py"), "--tool",
                               tool, "--markdown", os.path.join(self.tmp.name, "report.md"),
                               "--details", os.path.join(self.tmp.name, "details.tsv")]
                              + list(extra) + [self.tmp.name], capture_output=True, text=True)

    def test_baseline_finds_every_excerpt_at_its_offset(self):
        result = self.run_eval(os.path.join(BENCH, "match-baseline.py"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("| clean | 3 | 3 | 3 | 0 | 0 |", result.stdout)
        self.assertIn("0 false accepts of 1", result.stdout)
        with open(os.path.join(self.tmp.name, "report.md")) as f:
            self.assertEqual(f.read(), result.stdout)
        with open(os.path.join(self.tmp.name, "details.tsv")) as f:
            header = f.readline().rstrip("\n").split("\t")
            details = [dict(zip(header, l.rstrip("\n").split("\t"))) for l in f]
        self.assertEqual(len(details), 4)
        for d in details:
            if d["transform"] == "clean":
                self.assertEqual(d["top_name"], d["truth"])
                self.assertLess(abs(float(d["offset_error"])), 0.05)

    def test_a_failing_tool_stops_the_evaluation(self):
        failing = os.path.join(self.tmp.name, "failing-tool")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho 'index is broken' >&2\nexit 3\n")
        os.chmod(failing, 0o755)
        result = self.run_eval(failing)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("add failed (status 3): index is broken", result.stderr)

    def test_a_missing_answer_stops_the_evaluation(self):
        # A tool that answers only the first query of each batch.
        partial = os.path.join(self.tmp.name, "partial-tool")
        with open(partial, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = add ] && exit 0\n"
                    "echo '{\"query\":\"queries/q0.wav\",\"matches\":[]}'\n")
        os.chmod(partial, 0o755)
        result = self.run_eval(partial)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("printed 1 lines for 3 queries", result.stderr)

    def test_holdout_trials_of_the_matcher(self):
        if QUORVEL is None:
            self.skipTest("no quorvel program given")
        dump = os.path.join(self.tmp.name, "trials.tsv")
        result = subprocess.run([sys.executable, os.path.join(BENCH, "match-holdout.py"),
                                 "--tool", QUORVEL, "--draws", "2", "--dump", dump,
                                 self.tmp.name], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        # Each reference left out: its query answered by another, never accepted.
        self.assertIn("- left out: 0 of 3 known queries accepted", out)
        # Small indexes (the 2 other references) without its own, and with it.
        self.assertIn("without the query's reference: 0 of 6 trials accepted", out)
        self.assertIn("with the query's reference: 6 of 6 identified, 0 wrong accepted", out)
        # Every reference twice: the same answers, the copy beside the first match.
        self.assertIn("every reference twice against once, 4 queries: the same recording "
                      "first for 4, accepted alike for 4 (accepted 3 once, 3 twice; right 3 "
                      "once, 3 twice), the copy listed with the first match for 4", out)
        with open(dump) as f:
            rows = [l.rstrip("\n").split("\t") for l in f]
        self.assertEqual(rows[0][:4], ["kind", "query", "top", "right"])
        kinds = [r[0] for r in rows[1:]]
        self.assertEqual((kinds.count("left out"), kinds.count("small, not held"),
                          kinds.count("small, held"), kinds.count("clean")), (3, 6, 6, 3))


if __name__ == "__main__":
    CODEGEN = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        QUORVEL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
