#!/usr/bin/python3
"""Wrong answers the matcher accepts when the right one is not in the index, and
identification on an index that holds every reference twice, on the corpus that
bench/match-corpus.py builds.

    bench/match-holdout.py [--tool PATH] [--threshold T] [--draws K] [--only PARTS] CORPUS_DIR

Every figure comes from real indexes queried with the matcher's own confidence (where
bench/match-calibrate.py makes these cases up from the candidates of one query):

  left out    for every reference R, an index of all the others; every known query of R
              (every transform) is asked, and any answer accepted (top-1 confidence >= T)
              is wrong.
  small       for every reference R, K indexes of 6 references drawn at random (seeded)
              without R, and K with R and 6 others; every known query of R against each.
              Without R an accepted answer is wrong; with R, the identified count is given.
  twice       an index of every reference added twice (the second under NAME + " #2"),
              against the index of every reference once: every query (unknown ones
              included) is asked of both, and the answers compared: the same recording
              first, accepted alike, the confidences' largest difference, and whether the
              copy is listed with the first match as the same recording.

Prints a report in Markdown; --dump writes the figures of every top-1 answer of every
trial (kind, query, answer, right, then the match's members) for a look at what parts
right answers from wrong ones.
"""

import argparse
import csv
import json
import os
import random
import subprocess
import sys
import tempfile

SMALL_SIZE = 6
DUMPED = []  # (trial kind, right, top-1 match) of every answer, for --dump
DUMP_KEYS = ["confidence", "score", "rival", "background", "onsets", "aligned", "hashed",
             "chained", "repeat_background", "repeat_chained", "contrast", "bands"]


def dump(kind, right, result):
    first = top(result)
    if first:
        DUMPED.append([kind, result["query"], first["name"], int(right)] +
                      [first[k] for k in DUMP_KEYS])


def read_truth(corpus):
    with open(os.path.join(corpus, "truth.tsv")) as f:
        return {row["query"]: row for row in csv.DictReader(f, delimiter="\t")}


def name_of(record):
    return record["metadata"]["filename"]


def add(tool, index, records):
    text = "\n".join(json.dumps(r) for r in records) + "\n"
    done = subprocess.run(tool + ["add", index, "-"], input=text, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("add failed (%d): %s" % (done.returncode, done.stderr.strip()))


def query(tool, index, records, top=5):
    text = "\n".join(json.dumps(r) for r in records) + "\n"
    done = subprocess.run(tool + ["query", "--top", str(top), index, "-"], input=text,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("query failed (%d): %s" % (done.returncode, done.stderr.strip()))
    results = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    if len(results) != len(records):
        sys.exit("query printed %d lines for %d queries" % (len(results), len(records)))
    return results


def top(result):
    matches = result.get("matches", [])
    return matches[0] if matches else None


def confidence(result):
    t = top(result)
    return t["confidence"] if t else 0.0


def held_out(tool, refs, by_ref, threshold, folder):
    accepted, asked, worst = [], 0, (0.0, None)
    for i, ref in enumerate(refs):
        name = name_of(ref)
        queries = by_ref.get(name, [])
        if not queries:
            continue
        index = os.path.join(folder, "out-%d.qidx" % i)
        add(tool, index, [r for r in refs if name_of(r) != name])
        for q, result in zip(queries, query(tool, index, [q for q, _ in queries])):
            dump("left out", False, result)
            asked += 1
            c = confidence(result)
            if c > worst[0]:
                worst = (c, "%s -> %s" % (result["query"], top(result)["name"]))
            if c >= threshold:
                accepted.append((result["query"], top(result)["name"], c))
    return asked, accepted, worst


def small(tool, refs, by_ref, threshold, draws, folder):
    pick = random.Random("quorvel-holdout")
    names = [name_of(r) for r in refs]
    by_name = {name_of(r): r for r in refs}
    without = {"asked": 0, "accepted": [], "worst": (0.0, None)}
    held = {"asked": 0, "identified": 0, "wrong": []}
    n = 0
    for ref in refs:
        name = name_of(ref)
        queries = by_ref.get(name, [])
        if not queries:
            continue
        for d in range(draws):
            for holds in (False, True):
                others = [x for x in names if x != name]
                chosen = pick.sample(others, min(SMALL_SIZE, len(others)))
                if holds:
                    chosen.append(name)
                index = os.path.join(folder, "small-%d.qidx" % n)
                n += 1
                add(tool, index, [by_name[x] for x in chosen])
                for (q, t), result in zip(queries, query(tool, index, [q for q, _ in queries])):
                    c = confidence(result)
                    first = top(result)
                    dump("small, held" if holds else "small, not held",
                         holds and first is not None and first["name"] == name, result)
                    if not holds:
                        without["asked"] += 1
                        if c > without["worst"][0]:
                            without["worst"] = (c, "%s -> %s" % (result["query"], first["name"]))
                        if c >= threshold:
                            without["accepted"].append((result["query"], first["name"], c))
                    else:
                        held["asked"] += 1
                        if c >= threshold and first["name"] == name:
                            held["identified"] += 1
                        elif c >= threshold:
                            held["wrong"].append((result["query"], first["name"], c))
    return without, held


def twice(tool, refs, queries, truth, threshold, folder):
    once_index = os.path.join(folder, "once.qidx")
    twice_index = os.path.join(folder, "twice.qidx")
    add(tool, once_index, refs)
    copies = []
    for r in refs:
        copy = json.loads(json.dumps(r))
        copy["metadata"]["filename"] = name_of(r) + " #2"
        copies.append(copy)
    add(tool, twice_index, refs + copies)
    one = query(tool, once_index, queries)
    two = query(tool, twice_index, queries)
    facts = {"n": len(queries), "same_first": 0, "same_accept": 0, "copy_listed": 0,
             "accepted_once": 0, "accepted_twice": 0, "right_once": 0, "right_twice": 0,
             "max_diff": 0.0, "differ": []}
    for a, b in zip(one, two):
        ta, tb = top(a), top(b)
        first_a = ta["name"] if ta else None
        first_b = tb["name"][:-3] if tb and tb["name"].endswith(" #2") else (
            tb["name"] if tb else None)
        ca, cb = confidence(a), confidence(b)
        truth_ref = truth[a["query"]]["reference"]
        dump(truth[a["query"]]["transform"], first_a == truth_ref, a)
        facts["same_first"] += first_a == first_b
        facts["same_accept"] += (ca >= threshold) == (cb >= threshold)
        facts["accepted_once"] += ca >= threshold
        facts["accepted_twice"] += cb >= threshold
        facts["right_once"] += ca >= threshold and first_a == truth_ref
        facts["right_twice"] += cb >= threshold and first_b == truth_ref
        if tb:
            others = {r["name"] for r in tb.get("same_recording", [])}
            partner = tb["name"][:-3] if tb["name"].endswith(" #2") else tb["name"] + " #2"
            facts["copy_listed"] += partner in others
        if abs(ca - cb) > facts["max_diff"]:
            facts["max_diff"] = abs(ca - cb)
        if first_a != first_b or abs(ca - cb) > 1e-4:
            facts["differ"].append((a["query"], first_a, ca, first_b, cb))
    return facts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus")
    parser.add_argument("--tool", default="build/src/quorvel")
    parser.add_argument("--threshold", type=float, default=0.5)
    parser.add_argument("--draws", type=int, default=3,
                        help="small indexes per reference, with it and without (default 3)")
    parser.add_argument("--dump", help="write the figures of every top-1 answer here (TSV)")
    parser.add_argument("--only", default="left,small,twice",
                        help="the parts to run, of left,small,twice")
    args = parser.parse_args()
    tool = [os.path.abspath(args.tool)] if os.path.exists(args.tool) else [args.tool]
    corpus = os.path.abspath(args.corpus)
    truth = read_truth(corpus)
    with open(os.path.join(corpus, "refs.json")) as f:
        refs = json.load(f)
    queries, by_ref = [], {}
    for file in sorted(os.listdir(corpus)):
        if not (file.startswith("queries-") and file.endswith(".json")):
            continue
        with open(os.path.join(corpus, file)) as f:
            for q in json.load(f):
                t = truth[name_of(q)]
                queries.append(q)
                if t["reference"] != "-":
                    by_ref.setdefault(t["reference"], []).append((q, t["transform"]))
    parts = set(args.only.split(","))
    known = sum(len(v) for v in by_ref.values())
    print("Corpus `%s`: %d references, %d queries (%d of tracks in the index), threshold %.2f."
          % (args.corpus, len(refs), len(queries), known, args.threshold))
    print()
    with tempfile.TemporaryDirectory(prefix="quorvel-holdout-") as folder:
        if "left" in parts:
            asked, accepted, worst = held_out(tool, refs, by_ref, args.threshold, folder)
            print("- left out: %d of %d known queries accepted with their reference left out "
                  "of the index; highest top-1 confidence %.4f (%s)"
                  % (len(accepted), asked, worst[0], worst[1]))
            for q, name, c in accepted:
                print("  - accepted %.4f: %s -> %s" % (c, q, name))
        if "small" in parts:
            without, held = small(tool, refs, by_ref, args.threshold, args.draws, folder)
            print("- small indexes of %d without the query's reference: %d of %d trials "
                  "accepted; highest top-1 confidence %.4f (%s)"
                  % (SMALL_SIZE, len(without["accepted"]), without["asked"],
                     without["worst"][0], without["worst"][1]))
            for q, name, c in without["accepted"]:
                print("  - accepted %.4f: %s -> %s" % (c, q, name))
            print("- small indexes of %d with the query's reference: %d of %d identified, "
                  "%d wrong accepted" % (SMALL_SIZE + 1, held["identified"], held["asked"],
                                         len(held["wrong"])))
            for q, name, c in held["wrong"]:
                print("  - wrong accepted %.4f: %s -> %s" % (c, q, name))
        if "twice" in parts:
            f = twice(tool, refs, queries, truth, args.threshold, folder)
            print("- every reference twice against once, %d queries: the same recording first "
                  "for %d, accepted alike for %d (accepted %d once, %d twice; right %d once, "
                  "%d twice), the copy listed with the first match for %d; largest "
                  "confidence difference %.4f"
                  % (f["n"], f["same_first"], f["same_accept"], f["accepted_once"],
                     f["accepted_twice"], f["right_once"], f["right_twice"], f["copy_listed"],
                     f["max_diff"]))
            for q, a, ca, b, cb in f["differ"][:20]:
                print("  - %s: once %s %.4f, twice %s %.4f" % (q, a, ca, b, cb))
    if args.dump:
        with open(args.dump, "w") as f:
            f.write("\t".join(["kind", "query", "top", "right"] + DUMP_KEYS) + "\n")
            for row in DUMPED:
                f.write("\t".join(str(x) for x in row) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
