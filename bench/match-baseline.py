#!/usr/bin/python3
"""Naive hash-vote matcher: a BASELINE for bench/match-eval.py, not the project's matcher.

    bench/match-baseline.py add INDEX -                < records.json
    bench/match-baseline.py query [--top N] INDEX -    < records.json

It speaks the same command line and output as `quorvel add` / `quorvel query` (JSON
records on standard input only), so the evaluation can be run against it and its figures
compared with the real matcher's. Matching is the simplest one there is: every query code
votes for each reference code of equal hash at the time difference between the two; the
score of a reference is its best time-difference bin plus its two neighbours, divided by
the number of query codes. The filler codes that end every band are left out (with
--keep-fillers they vote like any other code); the time scale is always taken as 1. The
confidence of the best reference is (its votes - the runner-up's votes) / (its votes + 3):
it says how far the best stands out over a few chance votes, and is no calibrated
probability; the others get 0.

The index is an SQLite file holding the names and code strings; every query loads it whole.
"""

import argparse
import base64
import json
import sqlite3
import sys
import zlib

import numpy as np

# A code time counts units of 23 ms: the quantisation divides milliseconds by one 23.22 ms
# step and multiplies back by the other step over 23, so 1 s gives 43.48 units.
SECONDS_PER_TIME_UNIT = 0.023
# The hash of the codes that end each band's list (intervals 0, 0), bands 0 to 7. Every
# track has them at the end of each band, so their votes say nothing about which track.
# Votes that a wrong reference gets by chance: they keep a lone vote or two from looking sure.
CHANCE_VOTES = 3
FILLER_HASHES = {0xb2e4c, 0x104bb, 0xdd8bf, 0xfa86f, 0xacc02, 0xb85fe, 0x64b36, 0xc5928}


def parse_code_string(code):
    """(times, hashes) of a code string; times wider than 5 hex digits are not supported."""
    if not code:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    text = zlib.decompress(base64.urlsafe_b64decode(code)).decode("ascii")
    if len(text) % 10:
        raise ValueError("code text of %d characters is not 10 per code" % len(text))
    n = len(text) // 10
    fields = np.array([int(text[i:i + 5], 16) for i in range(0, len(text), 5)], np.int64)
    return fields[:n], fields[n:]


def read_records(stream):
    text = stream.read()
    try:
        records = json.loads(text)
        if isinstance(records, dict):
            records = [records]
    except json.JSONDecodeError:
        records = [json.loads(line) for line in text.splitlines() if line.strip()]
    return records


def cmd_add(args):
    db = sqlite3.connect(args.index)
    db.execute("CREATE TABLE IF NOT EXISTS refs (id INTEGER PRIMARY KEY, name TEXT, code TEXT)")
    added = 0
    with db:
        for r in read_records(sys.stdin):
            if "error" in r:
                print("skipped %s: %s" % (r.get("metadata", {}).get("filename"), r["error"]),
                      file=sys.stderr)
                continue
            db.execute("INSERT INTO refs (name, code) VALUES (?, ?)",
                       (r["metadata"]["filename"], r["code"]))
            added += 1
    print("added %d references" % added, file=sys.stderr)
    return 0


def load_index(path, keep_fillers):
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        rows = db.execute("SELECT id, name, code FROM refs ORDER BY id").fetchall()
    except sqlite3.Error:
        rows = []
    postings = {}  # hash -> list of (ref index, time)
    for k, (_, _, code) in enumerate(rows):
        times, hashes = parse_code_string(code)
        for t, h in zip(times.tolist(), hashes.tolist()):
            if keep_fillers or h not in FILLER_HASHES:
                postings.setdefault(h, []).append((k, t))
    postings = {h: np.array(p, np.int64) for h, p in postings.items()}
    return [(i, name) for i, name, _ in rows], postings


def match(refs, postings, code, top):
    times, hashes = parse_code_string(code)
    if len(times) == 0:
        return []
    pairs = [(p[:, 0], p[:, 1] - t) for t, h in zip(times.tolist(), hashes.tolist())
             if (p := postings.get(h)) is not None]
    if not pairs:
        return []
    ref = np.concatenate([a for a, _ in pairs])
    dt = np.concatenate([b for _, b in pairs])
    results = []
    for k in np.unique(ref):
        d = dt[ref == k]
        lo = d.min()
        counts = np.bincount(d - lo + 1, minlength=int(d.max() - lo + 3))
        smoothed = counts[:-2] + counts[1:-1] + counts[2:]
        best = int(np.argmax(smoothed))
        results.append((int(smoothed[best]), int(k), int(best + lo)))
    results.sort(key=lambda r: -r[0])
    out = []
    for rank, (votes, k, offset) in enumerate(results[:top]):
        other = (results[1][0] if len(results) > 1 else 0) if rank == 0 else results[0][0]
        confidence = max(0.0, (votes - other) / (votes + CHANCE_VOTES))
        score = votes / len(times)
        out.append({"id": refs[k][0], "name": refs[k][1], "score": round(score, 6),
                    "confidence": round(confidence, 6),
                    "offset": round(offset * SECONDS_PER_TIME_UNIT, 3), "scale": 1.0})
    return out


def cmd_query(args):
    refs, postings = load_index(args.index, args.keep_fillers)
    if not refs:
        print("index %s is empty or missing" % args.index, file=sys.stderr)
        return 3
    for r in read_records(sys.stdin):
        name = r.get("metadata", {}).get("filename", "")
        if "error" in r:
            print(json.dumps({"query": name, "error": r["error"]}))
            continue
        print(json.dumps({"query": name, "matches": match(refs, postings, r["code"], args.top)}))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    add = sub.add_parser("add")
    add.add_argument("index")
    add.add_argument("input", choices=["-"])
    query = sub.add_parser("query")
    query.add_argument("--top", type=int, default=5)
    query.add_argument("--keep-fillers", action="store_true")
    query.add_argument("index")
    query.add_argument("input", choices=["-"])
    args = parser.parse_args()
    return cmd_add(args) if args.command == "add" else cmd_query(args)


if __name__ == "__main__":
    sys.exit(main())
