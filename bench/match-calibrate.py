#!/usr/bin/python3
"""Fits the confidence of the quorvel matcher on the identification corpus.

    bench/match-calibrate.py [--tool PATH] CORPUS_DIR

Builds an index from CORPUS_DIR/refs.json, queries every transform of the corpus
(queries-*.json, truth.tsv) and fits, by maximum likelihood (Newton's method), the
logistic model

    confidence = 1 / (1 + exp(-(a + b * log((score + 1) / (rival + 1)) + c * contrast
                                 + d * score / onsets)))

on the first-ranked candidate of every query: label 1 when it is the true reference,
0 otherwise (always 0 for the excerpts of unknown tracks); score is its score, rival the
higher of the second candidate's score (0 without one) and its own background (its best
score at the same reference shifted by 0.1 to 1.5 s, at least what chance reaches over
every alignment searched), contrast its aligned onsets less the most aligned at those
shifts, onsets the query's onsets. The few unknown excerpts
are joined by more examples made from the known queries: the query's candidates without
the true reference, which is what it would give if its track were not in the index
(label 0), and the query against two small indexes of 6 references drawn at random
(seeded), one holding the true reference and one not, where the runner-up is weaker
than in the whole corpus. Each of these three kinds weighs as much as the real unknown
excerpts together, so that the share of unknown queries stays that of the corpus while
their variety grows.

Prints a, b, c and d (the constants of Confidence in src/match/confidence.h), the right
and wrong accepts at 0.5 of each kind of made-up example, the identifications and wrong
accepts at 0.5 per transform (real queries), and a
two-fold cross-validated reliability table over the real queries (split by the
reference track, each half scored with the fit of the other half).
"""

import argparse
import csv
import json
import math
import os
import random
import subprocess
import tempfile
import zlib

import numpy as np


def features(matches):
    """The model's inputs for the first of these ranked candidates."""
    top = matches[0]
    rival = max(matches[1]["score"] if len(matches) > 1 else 0.0, top["background"])
    return [1.0, math.log((top["score"] + 1) / (rival + 1)), top["contrast"],
            top["score"] / max(1, top["onsets"])]


def run(tool, corpus):
    truth = {row["query"]: row for row in csv.DictReader(open(os.path.join(corpus, "truth.tsv")), delimiter="\t")}
    rows = []
    draw = random.Random("quorvel-calibrate")
    with tempfile.TemporaryDirectory() as folder:
        index = os.path.join(folder, "refs.qidx")
        with open(os.path.join(corpus, "refs.json")) as refs:
            names = sorted(record["metadata"]["filename"] for record in json.load(refs))
        with open(os.path.join(corpus, "refs.json")) as refs:
            subprocess.run([tool, "add", index, "-"], stdin=refs, capture_output=True, check=False)
        for name in sorted(os.listdir(corpus)):
            if not (name.startswith("queries-") and name.endswith(".json")):
                continue
            with open(os.path.join(corpus, name)) as queries:
                out = subprocess.run([tool, "query", "--top", "50", index, "-"], stdin=queries,
                                     capture_output=True, text=True).stdout
            for line in out.splitlines():
                result = json.loads(line)
                t = truth[result["query"]]
                matches = result.get("matches", [])
                if not matches:
                    continue
                right = matches[0]["name"] == t["reference"]
                track = t["reference"] if t["reference"] != "-" else result["query"]
                rows.append((t["transform"], track, features(matches), 1.0 if right else 0.0, 1.0))
                others = [m for m in matches if m["name"] != t["reference"]]
                if t["reference"] != "-" and others:
                    rows.append(("left out", track, features(others), 0.0, 0.0))
                    # Small indexes, with and without the true reference.
                    for holds_true in (True, False):
                        chosen = set(draw.sample([n for n in names if n != t["reference"]], 6))
                        if holds_true:
                            chosen.add(t["reference"])
                        small = [m for m in matches if m["name"] in chosen]
                        if small:
                            kind = "small, held" if holds_true else "small, not held"
                            label = 1.0 if small[0]["name"] == t["reference"] else 0.0
                            rows.append((kind, track, features(small), label, 0.0))
    return rows


def fit(x, y, weight):
    w = np.zeros(x.shape[1])
    for _ in range(100):
        p = 1 / (1 + np.exp(-x @ w))
        gradient = x.T @ (weight * (p - y))
        hessian = (x * (weight * p * (1 - p))[:, None]).T @ x + 1e-6 * np.eye(len(w))
        step = np.linalg.solve(hessian, gradient)
        w -= step
        if np.abs(step).max() < 1e-10:
            break
    return w


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--tool", default="build/src/quorvel")
    args = parser.parse_args()
    rows = run(args.tool, args.corpus)
    real = np.array([r[4] == 1.0 for r in rows])
    unknown = sum(1 for r in rows if r[0] == "unknown")
    kinds = {}
    for r in rows:
        if r[4] != 1.0:
            kinds[r[0]] = kinds.get(r[0], 0) + 1
    weight = np.array([1.0 if r[4] == 1.0 else unknown / kinds[r[0]] for r in rows])
    x = np.array([r[2] for r in rows])
    y = np.array([r[3] for r in rows])
    w = fit(x, y, weight)
    print("fit on %d queries and %d made-up examples: a = %.4f, b = %.4f, c = %.4f, d = %.4f" % (
        real.sum(), (~real).sum(), w[0], w[1], w[2], w[3]))
    p = 1 / (1 + np.exp(-x @ w))
    for kind in sorted(kinds):
        sel = np.array([r[0] == kind for r in rows])
        print("  %-15s %3d examples: right accepted %3d, wrong accepted %2d" % (
            kind, sel.sum(), ((p >= 0.5) & (y == 1) & sel).sum(), ((p >= 0.5) & (y == 0) & sel).sum()))
    for transform in sorted(set(r[0] for r in rows if r[4] == 1.0)):
        sel = np.array([r[0] == transform for r in rows])
        print("  %-8s identified %2d, wrong accepted %d (of %d answered)" % (
            transform, ((p >= 0.5) & (y == 1) & sel).sum(), ((p >= 0.5) & (y == 0) & sel).sum(), sel.sum()))
    fold = np.array([zlib.crc32(r[1].encode()) % 2 for r in rows])
    held = np.zeros(len(rows))
    for k in (0, 1):
        train = fold != k
        wk = fit(x[train], y[train], weight[train])
        held[fold == k] = 1 / (1 + np.exp(-x[fold == k] @ wk))
    held, y = held[real], y[real]
    print("two-fold cross-validated calibration (folds by reference track):")
    edges = np.linspace(0, 1, 11)
    ece = 0.0
    for i in range(10):
        sel = (held >= edges[i]) & ((held < edges[i + 1]) if i < 9 else (held <= 1))
        if sel.any():
            ece += sel.sum() / len(held) * abs(held[sel].mean() - y[sel].mean())
            print("  %.1f-%.1f  %3d queries  predicted %.3f  observed %.3f" % (
                edges[i], edges[i + 1], sel.sum(), held[sel].mean(), y[sel].mean()))
    print("  ECE %.4f, Brier %.4f" % (ece, ((held - y) ** 2).mean()))


if __name__ == "__main__":
    main()
