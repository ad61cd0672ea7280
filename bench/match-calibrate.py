#!/usr/bin/python3
"""Fits the confidence of the quorvel matcher on the identification corpus.

    bench/match-calibrate.py [--tool PATH] [--made-up-weight K] [--trials TSV] [--wrong-weight K]
                             [--same-music A:B]... [--threshold T] [--l2 L] CORPUS_DIR

Builds an index from CORPUS_DIR/refs.json, queries every transform of the corpus
(queries-*.json, truth.tsv) and fits, by maximum likelihood (Newton's method), the
logistic model of src/match/confidence.h

    confidence = 1 / (1 + exp(-(a + b * min(log((score + 1) / (rival + 1)), RIVAL_CAP)
                                 + c * max(0, score - repeat) / onsets
                                 + d * max(0, chained - repeat_chained) / aligned
                                 + e * max(0, score) / onsets)))

on the first-ranked candidate of every query: label 1 when it is the true reference,
0 otherwise (always 0 for the excerpts of unknown tracks); score is its score, rival the
higher of the second candidate's score (0 without one; candidates are recordings, so the
second is never the same recording as the first) and its own background (its best score
at the same reference shifted by 0.1 to 1.5 s, at least what chance reaches over every
alignment searched), repeat its repeat background (its best score with the query shifted
by 0.1 to 20 s), onsets the query's onsets, aligned its aligned onsets, chained those
that come in successive pairs, and repeat_chained those of the best repeat. The few unknown
excerpts are joined by more examples made from the known queries: the query's
candidates without the true reference, which is what it would give if its track were not
in the index (label 0), and the query against two small indexes of 6 references drawn at
random (seeded), one holding the true reference and one not, where the runner-up is
weaker than in the whole corpus. Every example weighs as much as a real query
(--made-up-weight K: K times as much), so that the fit sees about as many queries of
tracks that are not in the index as of tracks that are: a wrong identification costs
more than none.

With --trials TSV (what bench/match-holdout.py --dump writes) the made-up examples are
replaced by real ones: the known queries asked of indexes without their reference and of
small indexes with and without it, as that script built and queried them. Each of those
whose answer is wrong weighs --wrong-weight K. --same-music A:B (track names without
folder and extension) leaves out of those wrong answers a query of track A answered by
track B or the other way round: tracks that hold the same music (a remaster whose
excerpts line up at the same positions), which the corpus has not kept apart.

Prints a to e (the constants of src/match/confidence.h), the right and wrong accepts at
the threshold (default 0.5, src/match/matcher.h's kAcceptConfidence) of each kind of
made-up example, the identifications and wrong accepts per transform (real queries), the
reliability table, ECE and Brier score of the real queries, and the same two-fold
cross-validated (split by the reference track, each half scored with the fit of the
other half), with the wrong accepts of every kind under cross-validation.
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

# The cap of the rival ratio (src/match/confidence.h): beyond it the ratio says no more.
RIVAL_CAP = 0.5


def features(matches):
    """The model's inputs for the first of these ranked candidates."""
    top = matches[0]
    rival = max(matches[1]["score"] if len(matches) > 1 else 0.0, top["background"])
    score = top["score"]
    onsets = max(1, top["onsets"])
    aligned = max(1, top["aligned"])
    return [1.0, min(RIVAL_CAP, math.log((score + 1) / (rival + 1))),
            max(0.0, score - top["repeat_background"]) / onsets,
            max(0, top["chained"] - top["repeat_chained"]) / aligned,
            max(0.0, score) / onsets]


def track_of(name):
    return os.path.basename(name).rsplit(".", 1)[0]


def read_trials(path, same_music, corpus):
    """The real trials of bench/match-holdout.py --dump, as rows of run()."""
    truth = {row["query"]: row["reference"]
             for row in csv.DictReader(open(os.path.join(corpus, "truth.tsv")), delimiter="\t")}
    rows = []
    with open(path) as f:
        for t in csv.DictReader(f, delimiter="\t"):
            if t["kind"] not in ("left out", "small, held", "small, not held"):
                continue
            pair = (track_of(t["query"]), track_of(t["top"]))
            if t["right"] == "0" and (pair in same_music or pair[::-1] in same_music):
                continue
            top = {k: float(t[k]) for k in ("score", "rival", "background", "onsets", "aligned",
                                           "chained", "repeat_background", "repeat_chained")}
            top["background"] = top["rival"]  # the rival as the tool weighed it
            rows.append((t["kind"], truth[t["query"]], features([top]), float(t["right"]),
                         0.0, t["query"], t["top"]))
    return rows


def same_recording(match, name):
    """Whether the match is the reference of that name or holds the same recording."""
    return match["name"] == name or any(r["name"] == name for r in match.get("same_recording", []))


def run(tool, corpus, made_up=True):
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
                right = same_recording(matches[0], t["reference"])
                track = t["reference"] if t["reference"] != "-" else result["query"]
                rows.append((t["transform"], track, features(matches), 1.0 if right else 0.0,
                             1.0, result["query"], matches[0]["name"]))
                others = [m for m in matches if not same_recording(m, t["reference"])]
                if made_up and t["reference"] != "-" and others:
                    rows.append(("left out", track, features(others), 0.0, 0.0,
                                 result["query"], others[0]["name"]))
                    # Small indexes, with and without the true reference.
                    for holds_true in (True, False):
                        chosen = set(draw.sample([n for n in names if n != t["reference"]], 6))
                        if holds_true:
                            chosen.add(t["reference"])
                        small = [m for m in matches if m["name"] in chosen]
                        if small:
                            kind = "small, held" if holds_true else "small, not held"
                            label = 1.0 if small[0]["name"] == t["reference"] else 0.0
                            rows.append((kind, track, features(small), label, 0.0,
                                         result["query"], small[0]["name"]))
    return rows


def fit(x, y, weight, l2):
    """Maximum likelihood with a penalty l2 / 2 on the squares of the weights but the
    bias: on a corpus this small a few features can part right from wrong answers
    almost entirely, and the weights would grow without bound."""
    w = np.zeros(x.shape[1])
    ridge = l2 * np.eye(len(w))
    ridge[0, 0] = 1e-6
    for _ in range(100):
        p = 1 / (1 + np.exp(-x @ w))
        gradient = x.T @ (weight * (p - y)) + ridge @ w
        hessian = (x * (weight * p * (1 - p))[:, None]).T @ x + ridge
        step = np.linalg.solve(hessian, gradient)
        w -= step
        if np.abs(step).max() < 1e-10:
            break
    return w


def reliability(p, y, title):
    print(title)
    edges = np.linspace(0, 1, 11)
    ece = 0.0
    for i in range(10):
        sel = (p >= edges[i]) & ((p < edges[i + 1]) if i < 9 else (p <= 1))
        if sel.any():
            ece += sel.sum() / len(p) * abs(p[sel].mean() - y[sel].mean())
            print("  %.1f-%.1f  %3d queries  predicted %.3f  observed %.3f" % (
                edges[i], edges[i + 1], sel.sum(), p[sel].mean(), y[sel].mean()))
    print("  ECE %.4f, Brier %.4f" % (ece, ((p - y) ** 2).mean()))


def accepts(rows, p, y, threshold, show):
    kinds = sorted({r[0] for r in rows if r[4] != 1.0})
    for kind in kinds:
        sel = np.array([r[0] == kind for r in rows])
        print("  %-15s %3d examples: right accepted %3d, wrong accepted %2d" % (
            kind, sel.sum(), ((p >= threshold) & (y == 1) & sel).sum(),
            ((p >= threshold) & (y == 0) & sel).sum()))
    for transform in sorted(set(r[0] for r in rows if r[4] == 1.0)):
        sel = np.array([r[0] == transform for r in rows])
        print("  %-8s identified %2d, wrong accepted %d (of %d answered)" % (
            transform, ((p >= threshold) & (y == 1) & sel).sum(),
            ((p >= threshold) & (y == 0) & sel).sum(), sel.sum()))
    if show:
        for i, r in enumerate(rows):
            if p[i] >= threshold and y[i] == 0:
                print("    wrong accept %.3f %-15s %s -> %s" % (p[i], r[0], r[5], r[6]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--tool", default="build/src/quorvel")
    parser.add_argument("--made-up-weight", type=float, default=1.0,
                        help="weight of each made-up example, a real query's being 1")
    parser.add_argument("--trials", help="real trials (bench/match-holdout.py --dump) in place "
                        "of the made-up examples")
    parser.add_argument("--wrong-weight", type=float, default=1.0,
                        help="weight of each trial whose answer is wrong (with --trials)")
    parser.add_argument("--same-music", action="append", default=[],
                        help="A:B, tracks that hold the same music (with --trials)")
    parser.add_argument("--threshold", type=float, default=0.5)
    parser.add_argument("--l2", type=float, default=0.01,
                        help="penalty on the squares of the weights (default 0.01)")
    args = parser.parse_args()
    rows = run(args.tool, args.corpus, made_up=not args.trials)
    if args.trials:
        same_music = {tuple(pair.split(":", 1)) for pair in args.same_music}
        rows += read_trials(args.trials, same_music, args.corpus)
    real = np.array([r[4] == 1.0 for r in rows])
    weight = np.array([1.0 if r[4] == 1.0 else
                       (args.wrong_weight if r[3] == 0.0 else 1.0) if args.trials else
                       args.made_up_weight for r in rows])
    x = np.array([r[2] for r in rows])
    y = np.array([r[3] for r in rows])
    w = fit(x, y, weight, args.l2)
    print("fit on %d queries and %d %s: a = %.4f, b = %.4f, c = %.4f, d = %.4f, e = %.4f"
          % ((real.sum(), (~real).sum(), "trials" if args.trials else "made-up examples")
             + tuple(w)))
    p = 1 / (1 + np.exp(-x @ w))
    print("accepted at %.2f:" % args.threshold)
    accepts(rows, p, y, args.threshold, True)
    reliability(p[real], y[real], "calibration of the real queries:")
    fold = np.array([zlib.crc32(r[1].encode()) % 2 for r in rows])
    held = np.zeros(len(rows))
    for k in (0, 1):
        train = fold != k
        wk = fit(x[train], y[train], weight[train], args.l2)
        held[fold == k] = 1 / (1 + np.exp(-x[fold == k] @ wk))
    print("two-fold cross-validated (folds by reference track), accepted at %.2f:"
          % args.threshold)
    accepts(rows, held, y, args.threshold, True)
    reliability(held[real], y[real], "two-fold cross-validated calibration of the real queries:")


if __name__ == "__main__":
    main()
