#!/usr/bin/python3
"""Identification quality of a matcher on the corpus that bench/match-corpus.py builds.

    bench/match-eval.py [--tool PATH] [--threshold T] [--markdown PATH] [--details PATH] CORPUS_DIR

Builds a fresh index from CORPUS_DIR/refs.json (`TOOL add INDEX - < refs.json`), queries
every transform (`TOOL query --top 50 INDEX - < queries-T.json`) and reports, per
transform: identified of N (the true reference ranked first with confidence >= T, and top-1
whatever the confidence), the margin between the true reference's score and the best wrong
score, the offset and scale errors of the identified queries, and the false accepts among
the unknown excerpts (top-1 confidence >= T). A calibration check of the confidence follows:
over every query, the top-1 confidence is the predicted probability that the top-1 answer is
right; the reliability table bins it and sets the observed rate of right answers beside it;
the expected calibration error (ECE) and the Brier score sum it up. The targets checked
at the end: for each of mp3, noise, aac and tempo at least 39 of 40 identified (scaled to
N), no unknown excerpt and no wrong answer accepted, ECE at most 0.05, and every bin of 5
or more queries with its mean confidence inside the 95 % Wilson interval of its observed
rate (--check: exit status 1 when one is not met).

The report is printed and written as Markdown (default CORPUS_DIR/eval-report.md).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_TRANSFORMS = ["mp3", "noise", "aac", "tempo"]
TARGET_SHARE = 39 / 40  # of the queries of each target transform, identified
MAX_ECE = 0.05
MIN_BIN_QUERIES = 5  # bins with fewer queries are not checked against their interval


def read_truth(corpus):
    truth = {}
    with open(os.path.join(corpus, "truth.tsv")) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            truth[row["query"]] = {"transform": row["transform"], "reference": row["reference"],
                                   "offset": float(row["offset_s"]), "scale": float(row["scale"])}
    return truth


def run_tool(tool, args, stdin_path):
    with open(stdin_path) as stdin:
        return subprocess.run(tool + args, stdin=stdin, capture_output=True, text=True)


def evaluate_query(result, truth):
    """Facts of one query: rank and score of the true reference, best wrong score, ..."""
    matches = result.get("matches", [])
    top = matches[0] if matches else None
    fact = {"query": result["query"], "transform": truth["transform"],
            "truth": truth["reference"], "error": result.get("error"),
            "top_name": top["name"] if top else None,
            "top_score": top["score"] if top else None,
            "confidence": float(top["confidence"]) if top else 0.0,
            "true_rank": None, "true_score": None, "best_wrong": None,
            "offset": None, "scale": None, "offset_error": None, "scale_error": None}
    for rank, m in enumerate(matches, 1):
        if m["name"] == truth["reference"]:
            if fact["true_rank"] is None:
                fact["true_rank"] = rank
                fact["true_score"] = m["score"]
                fact["offset"] = m.get("offset")
                fact["scale"] = m.get("scale")
        elif fact["best_wrong"] is None:
            fact["best_wrong"] = m["score"]
    fact["correct"] = fact["true_rank"] == 1
    if fact["correct"]:
        if fact["offset"] is not None:
            fact["offset_error"] = fact["offset"] - truth["offset"]
        if fact["scale"] is not None:
            fact["scale_error"] = fact["scale"] - truth["scale"]
    return fact


def fmt(x, digits=3):
    if x is None:
        return "-"
    if isinstance(x, float):
        return ("%." + str(digits) + "f") % x
    return str(x)


def summarise(facts, threshold):
    """One row of the table per transform."""
    rows = []
    for transform in sorted({f["transform"] for f in facts},
                            key=lambda t: (t == "unknown", t not in TARGET_TRANSFORMS,
                                           TARGET_TRANSFORMS.index(t)
                                           if t in TARGET_TRANSFORMS else 0, t)):
        group = [f for f in facts if f["transform"] == transform]
        n = len(group)
        if transform == "unknown":
            accepted = [f for f in group if f["confidence"] >= threshold]
            rows.append({"transform": transform, "n": n, "false_accepts": len(accepted),
                         "max_confidence": max(f["confidence"] for f in group),
                         "median_confidence": statistics.median(f["confidence"] for f in group),
                         "errors": sum(1 for f in group if f["error"])})
            continue
        identified = [f for f in group if f["correct"] and f["confidence"] >= threshold]
        # Margin: true score minus the best wrong score in the returned list; a true
        # reference missing from the list counts as score 0.
        margins = [(f["true_score"] or 0.0) - (f["best_wrong"] or 0.0) for f in group]
        offset_errors = [abs(f["offset_error"]) for f in identified
                         if f["offset_error"] is not None]
        scale_errors = [abs(f["scale_error"]) for f in identified
                        if f["scale_error"] is not None]
        wrong_accepts = [f for f in group if not f["correct"] and f["confidence"] >= threshold]
        rows.append({
            "transform": transform, "n": n, "identified": len(identified),
            "top1": sum(1 for f in group if f["correct"]),
            "absent": sum(1 for f in group if f["true_rank"] is None),
            "wrong_accepts": len(wrong_accepts),
            "margin_min": min(margins), "margin_median": statistics.median(margins),
            "offset_median": statistics.median(offset_errors) if offset_errors else None,
            "offset_max": max(offset_errors) if offset_errors else None,
            "scale_median": statistics.median(scale_errors) if scale_errors else None,
            "scale_max": max(scale_errors) if scale_errors else None,
            "errors": sum(1 for f in group if f["error"])})
    return rows


def calibration(facts, bins=10):
    """Reliability table, ECE and Brier score of the top-1 confidence."""
    table = [{"lo": b / bins, "hi": (b + 1) / bins, "n": 0, "conf": 0.0, "right": 0}
             for b in range(bins)]
    brier = 0.0
    for f in facts:
        p = min(max(f["confidence"], 0.0), 1.0)
        y = 1.0 if f["correct"] else 0.0
        brier += (p - y) ** 2
        cell = table[min(int(p * bins), bins - 1)]
        cell["n"] += 1
        cell["conf"] += p
        cell["right"] += y
    n = len(facts)
    ece = sum(abs(c["conf"] - c["right"]) for c in table) / n if n else 0.0
    return table, ece, brier / n if n else 0.0


def wilson_interval(right, n, z=1.96):
    """95 % Wilson score interval of an observed rate right / n."""
    if n == 0:
        return 0.0, 1.0
    p = right / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return max(0.0, centre - half), min(1.0, centre + half)


def targets(rows, table, ece):
    """(description, met) of every target."""
    result = []
    for r in rows:
        if r["transform"] in TARGET_TRANSFORMS:
            need = math.ceil(TARGET_SHARE * r["n"] - 1e-9)
            result.append(("%s: at least %d of %d identified (39 of 40 scaled): %d"
                           % (r["transform"], need, r["n"], r["identified"]),
                           r["identified"] >= need))
        elif r["transform"] == "unknown":
            result.append(("no false accept among the %d unknown excerpts: %d"
                           % (r["n"], r["false_accepts"]), r["false_accepts"] == 0))
    wrong = sum(r.get("wrong_accepts", 0) for r in rows)
    result.append(("no wrong top-1 accepted among the known excerpts: %d" % wrong, wrong == 0))
    result.append(("calibration: ECE at most %.2f: %.4f" % (MAX_ECE, ece), ece <= MAX_ECE))
    outside = [c for c in table if c["n"] >= MIN_BIN_QUERIES
               and not wilson_interval(c["right"], c["n"])[0] <= c["conf"] / c["n"]
               <= wilson_interval(c["right"], c["n"])[1]]
    result.append(("calibration: every bin of %d or more queries has its mean confidence "
                   "inside the 95 %% interval of its observed rate: %d outside"
                   % (MIN_BIN_QUERIES, len(outside)), not outside))
    return result


def report(rows, table, ece, brier, threshold, tool, corpus, timings, n_refs):
    out = []
    out.append("Tool `%s`, corpus `%s` (%d references), threshold %.2f."
               % (tool, corpus, n_refs, threshold))
    out.append("")
    out.append("| transform | N | identified (top-1, conf >= %.2f) | top-1 | true ref not listed "
               "| wrong top-1 accepted | margin min | margin median | offset error median / max (s) "
               "| scale error median / max | query run s |" % threshold)
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        if r["transform"] == "unknown":
            continue
        out.append("| %s | %d | %d | %d | %d | %d | %s | %s | %s / %s | %s / %s | %s |" % (
            r["transform"], r["n"], r["identified"], r["top1"], r["absent"], r["wrong_accepts"],
            fmt(r["margin_min"], 4), fmt(r["margin_median"], 4),
            fmt(r["offset_median"]), fmt(r["offset_max"]),
            fmt(r["scale_median"], 4), fmt(r["scale_max"], 4),
            fmt(timings.get(r["transform"]), 2)))
    for r in rows:
        if r["transform"] == "unknown":
            out.append("")
            out.append("Unknown excerpts (tracks not in the index): %d false accepts of %d at "
                       "confidence >= %.2f; top-1 confidence median %.3f, max %.3f."
                       % (r["false_accepts"], r["n"], threshold, r["median_confidence"],
                          r["max_confidence"]))
    errors = sum(r["errors"] for r in rows)
    if errors:
        out.append("")
        out.append("Queries answered with an error: %d." % errors)
    out.append("")
    out.append("Calibration of the top-1 confidence over all %d queries (unknown ones included; "
               "a right answer is the true reference ranked first, never for an unknown "
               "excerpt): ECE %.4f, Brier score %.4f."
               % (sum(c["n"] for c in table), ece, brier))
    out.append("")
    out.append("| confidence | queries | mean confidence | observed rate right | 95 % interval |")
    out.append("|---|---|---|---|---|")
    for c in table:
        if c["n"]:
            lo, hi = wilson_interval(c["right"], c["n"])
            out.append("| %.1f-%.1f | %d | %.3f | %.3f | %.3f-%.3f |"
                       % (c["lo"], c["hi"], c["n"], c["conf"] / c["n"], c["right"] / c["n"],
                          lo, hi))
    out.append("")
    out.append("Targets:")
    out.append("")
    for what, met in targets(rows, table, ece):
        out.append("- %s: %s" % ("met" if met else "NOT met", what))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--tool", default="build/src/quorvel",
                        help="the matcher program (default: %(default)s)")
    parser.add_argument("--threshold", type=float, default=0.5,
                        help="accept a top-1 answer at this confidence (default 0.5)")
    parser.add_argument("--top", type=int, default=50)
    parser.add_argument("--markdown", help="where to write the report "
                        "(default CORPUS_DIR/eval-report.md)")
    parser.add_argument("--details", help="also write one line per query (TSV) here")
    parser.add_argument("--index", help="keep the index here (default: a temporary folder)")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a target is not met")
    args = parser.parse_args()

    corpus = os.path.abspath(args.corpus)
    if not os.path.exists(os.path.join(corpus, "truth.tsv")):
        sys.exit("%s has no truth.tsv: build it with bench/match-corpus.py" % corpus)
    tool = [os.path.abspath(args.tool)] if os.path.exists(args.tool) else [args.tool]
    truth = read_truth(corpus)
    transforms = sorted({t["transform"] for t in truth.values()})

    with tempfile.TemporaryDirectory(prefix="quorvel-eval-") as tmp:
        index = args.index or os.path.join(tmp, "index.db")
        if os.path.exists(index):
            sys.exit("%s exists: the evaluation builds a fresh index" % index)
        began = time.time()
        added = run_tool(tool, ["add", index, "-"], os.path.join(corpus, "refs.json"))
        add_seconds = time.time() - began
        if added.returncode != 0:
            sys.exit("add failed (status %d): %s" % (added.returncode, added.stderr.strip()))
        n_refs = len(json.load(open(os.path.join(corpus, "refs.json"))))
        facts, timings = [], {"add": add_seconds}
        for transform in transforms:
            path = os.path.join(corpus, "queries-%s.json" % transform)
            began = time.time()
            queried = run_tool(tool, ["query", "--top", str(args.top), index, "-"], path)
            timings[transform] = time.time() - began
            if queried.returncode != 0:
                sys.exit("query of %s failed (status %d): %s"
                         % (transform, queried.returncode, queried.stderr.strip()))
            lines = [l for l in queried.stdout.splitlines() if l.strip()]
            expected = len(json.load(open(path)))
            if len(lines) != expected:
                sys.exit("query of %s printed %d lines for %d queries"
                         % (transform, len(lines), expected))
            for line in lines:
                result = json.loads(line)
                if result["query"] not in truth:
                    sys.exit("query %r is not in truth.tsv" % result["query"])
                facts.append(evaluate_query(result, truth[result["query"]]))

    missing = set(truth) - {f["query"] for f in facts}
    if missing:
        sys.exit("%d queries got no answer, e.g. %s" % (len(missing), sorted(missing)[0]))
    rows = summarise(facts, args.threshold)
    table, ece, brier = calibration(facts)
    text = report(rows, table, ece, brier, args.threshold, args.tool, args.corpus, timings, n_refs)
    text += "\nAdding %d references took %.2f s (wall, one process).\n" % (n_refs, add_seconds)
    print(text, end="")
    with open(args.markdown or os.path.join(corpus, "eval-report.md"), "w") as f:
        f.write(text)
    if args.details:
        keys = ["query", "transform", "truth", "top_name", "top_score", "confidence",
                "true_rank", "true_score", "best_wrong", "offset_error", "scale_error", "error"]
        with open(args.details, "w") as f:
            f.write("\t".join(keys) + "\n")
            for fact in facts:
                f.write("\t".join(fmt(fact[k], 4) for k in keys) + "\n")
    if args.check and not all(met for _, met in targets(rows, table, ece)):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
