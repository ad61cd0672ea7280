#!/usr/bin/python3
"""Fits the confidence of the quorvel matcher on the identification corpus.

    bench/match-calibrate.py [--tool PATH] CORPUS_DIR

Builds an index from CORPUS_DIR/refs.json, queries every transform of the corpus
(queries-*.json, truth.tsv) and fits, by maximum likelihood (Newton's method), the
logistic model

    confidence = 1 / (1 + exp(-(a + b * margin + c * contrast + d * hash_margin)))

on the first-ranked candidate of every query: label 1 when it is the true reference,
0 otherwise (always 0 for the excerpts of unknown tracks); margin is its score less the
score of the second candidate (0 without one), contrast its aligned onsets less the most
aligned at the same reference shifted by 0.1 to 1.5 s, hash_margin its aligned onsets
with an equal hash less the second candidate's. The few unknown excerpts are
joined by one more example per known query: its candidates without the true reference,
which is what the query would give if its track were not in the index (label 0). These
weigh as much as the real unknown excerpts together, so that the share of unknown
queries stays that of the corpus while their variety grows.

Prints a, b, c and d (the constants of Confidence in src/match/matcher.cpp), the
identifications and wrong accepts at 0.5 per transform (real queries only), and a
two-fold cross-validated reliability table over the real queries (split by the
reference track, each half scored with the fit of the other half).
"""

import argparse
import csv
import json
import os
import subprocess
import tempfile
import zlib

import numpy as np


def run(tool, corpus):
    truth = {row["query"]: row for row in csv.DictReader(open(os.path.join(corpus, "truth.tsv")), delimiter="\t")}
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        index = os.path.join(folder, "refs.qidx")
        with open(os.path.join(corpus, "refs.json")) as refs:
            subprocess.run([tool, "add", index, "-"], stdin=refs, capture_output=True, check=False)
        for name in sorted(os.listdir(corpus)):
            if not (name.startswith("queries-") and name.endswith(".json")):
                continue
            with open(os.path.join(corpus, name)) as queries:
                out = subprocess.run([tool, "query", "--top", "3", index, "-"], stdin=queries,
                                     capture_output=True, text=True).stdout
            for line in out.splitlines():
                result = json.loads(line)
                t = truth[result["query"]]
                matches = result.get("matches", [])
                if not matches:
                    continue
                score = matches[0]["score"]
                margin = score - (matches[1]["score"] if len(matches) > 1 else 0.0)
                contrast = matches[0]["contrast"]
                hashes = matches[0]["hashed"] - (matches[1]["hashed"] if len(matches) > 1 else 0)
                right = matches[0]["name"] == t["reference"]
                track = t["reference"] if t["reference"] != "-" else result["query"]
                rows.append((t["transform"], track, margin, contrast, hashes, 1.0 if right else 0.0, 1.0))
                others = [m for m in matches if m["name"] != t["reference"]]
                if t["reference"] != "-" and others:
                    second = others[1] if len(others) > 1 else {"score": 0.0, "hashed": 0}
                    rows.append(("left out", track, others[0]["score"] - second["score"],
                                 others[0]["contrast"], others[0]["hashed"] - second["hashed"], 0.0, 0.0))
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
    real = np.array([r[6] == 1.0 for r in rows])
    unknown = sum(1 for r in rows if r[0] == "unknown")
    weight = np.array([1.0 if r[6] == 1.0 else unknown / max(1, (~real).sum()) for r in rows])
    x = np.array([[1.0, r[2], r[3], r[4]] for r in rows])
    y = np.array([r[5] for r in rows])
    w = fit(x, y, weight)
    print("fit on %d queries and %d left-out examples: a = %.4f, b = %.4f, c = %.4f, d = %.4f" % (
        real.sum(), (~real).sum(), w[0], w[1], w[2], w[3]))
    p = 1 / (1 + np.exp(-x @ w))
    print("  left out: %d of %d accepted" % ((p[~real] >= 0.5).sum(), (~real).sum()))
    for transform in sorted(set(r[0] for r in rows if r[6] == 1.0)):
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
