#!/usr/bin/env python3
"""The timeline of `quorvel monitor` against mixes whose timeline is known.

Indexes the reference tracks, then builds mixes with ffmpeg: each a sequence of parts,
every part a stretch of a reference or of an unknown track (one not in the index), cut
at a random place, concatenated and coded to MP3 (128 kbit/s). Runs `quorvel monitor`
on every mix with each window/step setting and compares its segments with the parts:

- boundary error: for every boundary between two parts (but two unknown ones), the
  distance to the nearest
  segment boundary (a boundary between two segments, or between a segment and a gap);
  the boundaries next to a missed part are counted apart (nothing places them);
- miss: a known part that no segment of its reference covers for at least half of it;
- false segment: an identified segment that lies for more than half of it where its
  reference does not play (over an unknown part, or over another reference).

usage: monitor-eval.py QUORVEL WORKDIR --refs FILE... --unknown FILE... [--mixes N]
       [--setting WINDOW/STEP ...] [--seed S] [--crossfade SECONDS] [--reuse]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    return float(out.strip())


def make_mix(parts, path, crossfade):
    """parts: (file, from_seconds, seconds); writes their concatenation to path, each
    fading into the next over crossfade seconds (none when 0)."""
    args = ["ffmpeg", "-loglevel", "error", "-y"]
    for file, _, _ in parts:
        args += ["-i", file]
    chains = []
    for i, (_, start, seconds) in enumerate(parts):
        chains.append(f"[{i}]aresample=44100,aformat=channel_layouts=stereo,"
                      f"atrim={start:.3f}:{start + seconds:.3f},asetpts=N/SR/TB[p{i}]")
    graph = ";".join(chains) + ";"
    if crossfade > 0:
        last = "p0"
        for i in range(1, len(parts)):
            out = "out" if i == len(parts) - 1 else f"x{i}"
            graph += f"[{last}][p{i}]acrossfade=d={crossfade}:c1=tri:c2=tri[{out}];"
            last = out
        graph = graph[:-1]
    else:
        graph += "".join(f"[p{i}]" for i in range(len(parts)))
        graph += f"concat=n={len(parts)}:v=0:a=1[out]"
    args += ["-filter_complex", graph, "-map", "[out]", "-b:a", "128k", path]
    subprocess.run(args, check=True)


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quorvel")
    parser.add_argument("workdir")
    parser.add_argument("--refs", nargs="+", required=True)
    parser.add_argument("--unknown", nargs="+", required=True)
    parser.add_argument("--mixes", type=int, default=5)
    parser.add_argument("--known-parts", type=int, default=4)
    parser.add_argument("--unknown-parts", type=int, default=2)
    parser.add_argument("--setting", nargs="+", default=["20/5"])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--crossfade", type=float, default=0,
                        help="seconds over which each part fades into the next")
    parser.add_argument("--reuse", action="store_true",
                        help="take the index and mixes of an earlier run in WORKDIR")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    index = os.path.join(args.workdir, "refs.qidx")
    listing = os.path.join(args.workdir, "refs.json")
    if args.reuse and os.path.exists(listing):
        with open(listing) as saved:
            ids = json.load(saved)
    else:
        if os.path.exists(index):
            os.remove(index)
        added = subprocess.run([args.quorvel, "add", index] + args.refs, capture_output=True,
                               text=True)
        ids = {}
        for line in added.stdout.splitlines():
            record = json.loads(line)
            ids[record["name"]] = record["id"]
        with open(listing, "w") as out:
            json.dump(ids, out)
    lengths = {f: duration(f) for f in args.refs + args.unknown}
    rng = random.Random(args.seed)
    mixes = []
    for m in range(args.mixes):
        known = rng.sample([f for f in args.refs if lengths[f] >= 70], args.known_parts)
        unknown = rng.sample([f for f in args.unknown if lengths[f] >= 50], args.unknown_parts)
        order = [(f, True) for f in known] + [(f, False) for f in unknown]
        rng.shuffle(order)
        parts, t = [], 0.0
        for file, is_known in order:
            seconds = rng.uniform(60, min(150, lengths[file] - 5))
            start = rng.uniform(0, lengths[file] - seconds)
            # With a crossfade, a part's true start and end are the middles of its fades.
            fade = args.crossfade
            last = len(parts) == len(order) - 1
            parts.append({"file": file, "known": is_known, "from": start, "seconds": seconds,
                          "start": t + fade / 2 if parts else 0.0,
                          "end": t + seconds - (0 if last else fade / 2)})
            t += seconds - fade
        path = os.path.join(args.workdir, f"mix{m}.mp3")
        if args.reuse and os.path.exists(path + ".parts.json"):
            with open(path + ".parts.json") as saved:
                mixes.append((path, json.load(saved)))
            continue
        make_mix([(p["file"], p["from"], p["seconds"]) for p in parts], path, args.crossfade)
        with open(path + ".parts.json", "w") as out:
            json.dump(parts, out, indent=1)
        mixes.append((path, parts))

    for setting in args.setting:
        window, step = setting.split("/")
        errors, signed, misses, false_segments, known_parts = [], [], 0, 0, 0
        next_to_miss, run_seconds = [], []
        for path, parts in mixes:
            started = time.monotonic()
            run = subprocess.run([args.quorvel, "monitor", "--window", window, "--step", step,
                                  index, path], capture_output=True, text=True)
            run_seconds.append(time.monotonic() - started)
            if run.returncode != 0:
                sys.exit(f"monitor failed on {path}: {run.stderr}")
            segments = [json.loads(line) for line in run.stdout.splitlines()]
            ends = sorted({s["end"] for s in segments[:-1]})
            missed = set()
            for k, p in enumerate(parts):
                if not p["known"]:
                    continue
                known_parts += 1
                covered = sum(overlap(s["start"], s["end"], p["start"], p["end"])
                              for s in segments if s["identified"] and s["id"] == ids[p["file"]])
                if covered < 0.5 * (p["end"] - p["start"]):
                    misses += 1
                    missed.add(k)
                    print(f"  miss in {path}: {p}")
            for k in range(1, len(parts)):
                if not parts[k]["known"] and not parts[k - 1]["known"]:
                    continue  # one unidentified stretch: no boundary to find
                start = parts[k]["start"]
                nearest = min(ends, key=lambda e: abs(e - start)) if ends else 0
                if k in missed or k - 1 in missed:
                    next_to_miss.append(abs(nearest - start))
                    continue
                errors.append(abs(nearest - start))
                signed.append(nearest - start)
            for s in segments:
                if not s["identified"]:
                    continue
                right = sum(overlap(s["start"], s["end"], p["start"], p["end"]) for p in parts
                            if p["known"] and ids[p["file"]] == s["id"])
                if right < 0.5 * (s["end"] - s["start"]):
                    false_segments += 1
                    print(f"  false segment in {path}: {s}")
        errors.sort()
        print(f"window {window} s, step {step} s: {len(mixes)} mixes, "
              f"{len(errors) + len(next_to_miss)} boundaries, {len(next_to_miss)} next to a miss; "
              f"of the {len(errors)} others: "
              f"boundary error median {statistics.median(errors):.2f} s, "
              f"90th percentile {errors[int(0.9 * (len(errors) - 1))]:.2f} s, "
              f"max {errors[-1]:.2f} s, signed median {statistics.median(signed):+.2f} s; "
              f"within 2 s {sum(e <= 2 for e in errors)}, within 5 s {sum(e <= 5 for e in errors)}; misses {misses} of {known_parts} known parts; "
              f"false segments {false_segments}; {statistics.mean(run_seconds):.2f} s per mix of "
              f"{statistics.mean(p[1][-1]['end'] for p in mixes) / 60:.1f} min")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
