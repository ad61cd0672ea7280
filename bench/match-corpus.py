#!/usr/bin/python3
"""Builds the identification-quality corpus and the speed-benchmark references.

    bench/match-corpus.py [options] OUT_DIR

From the music of three Debian packages (warzone2100-music, colobot-common-sounds,
extremetuxracer-data) it makes, deterministically:

  refs/         the reference tracks (symbolic links to the installed files, whole tracks)
  unknown/      links to the tracks kept out of the index
  queries/T/    the query excerpts of every transform T
  refs.json     quorvel-codegen -s records of the references
  queries-T.json  quorvel-codegen -s records of the queries of transform T
  truth.tsv     query, transform, true reference (or -), true offset s, true scale
  bench-refs.json  records of many transformed excerpts, for the speed benchmark
  README, READY

Every random choice comes from a generator seeded with a fixed text, so a rebuild on the
same packages and the same ffmpeg gives the same excerpts. See OUT_DIR/README for details.
"""

import argparse
import concurrent.futures
import hashlib
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

PACKAGES = ["warzone2100-music", "colobot-common-sounds", "extremetuxracer-data"]
SHORT_NAMES = {"warzone2100-music": "wz", "colobot-common-sounds": "colobot",
               "extremetuxracer-data": "etr"}
AUDIO_EXTENSIONS = (".ogg", ".opus", ".mp3", ".flac", ".wav")
SEED = "quorvel-corpus-1"
MIN_TRACK_SECONDS = 40.0  # of audible music: a 30.6 s excerpt must fit with some room
# Tracks that hold the same recording as another track: an excerpt of one would rightly
# match the other, so only one of them may be in the corpus. Found by querying excerpts of
# every track against all the others with the baseline matcher.
SAME_RECORDING = {
    "wz-aftermath_soundtrack-track3_enhanced": "a remaster of wz-original_soundtrack-track3: "
    "its excerpts match that track at the same positions",
}
QUIET_DB = -50.0  # a second whose mean square is below this (dBFS) counts as silent
UNKNOWN_COUNT = 10
RATE = 44100  # sample rate of every query excerpt
NOISE_SNR_DB = 10.0
NOISE_BAND_HZ = 5500.0
TEMPO = 1.02

# Transform name -> (excerpt seconds of query time, description).
TRANSFORMS = {
    "mp3": (30.0, "30 s excerpt, MP3 64 kbps (libmp3lame)"),
    "noise": (30.0, "the same 30 s excerpt as mp3 plus Gaussian noise band-limited to "
              "0-5.5 kHz at 10 dB SNR, MP3 64 kbps"),
    "aac": (15.0, "15 s excerpt at -12 dB, AAC 96 kbps in M4A (ffmpeg's aac encoder)"),
    "tempo": (30.0, "30 s of query made from 30.6 s of the track played 2 % faster "
              "(resampled: time and pitch both scale by 1.02), MP3 64 kbps"),
    "atempo": (30.0, "30 s of query made from 30.6 s of the track with ffmpeg's atempo=1.02 "
               "(time scaled by 1.02, pitch kept), MP3 64 kbps; an extra, harder case"),
    "unknown": (30.0, "30 s excerpt of a track not in the index, MP3 64 kbps"),
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, **kwargs)


def install_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p],
                                 capture_output=True, text=True).stdout.find("install ok installed") < 0]
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing packages; install them with:\n  sudo apt-get install -y "
                 + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    run(["apt-get", "update", "-qq"], env=env)
    run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, env=env)


def duration_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    try:
        return float(out.strip())
    except ValueError:
        return 0.0


def audible_span(samples_path):
    """(first, end) in whole seconds of the audible part of a decoded track.

    Some tracks end in a minute of digital silence (a loop padded to a fixed length); an
    excerpt of silence identifies nothing, so excerpts are taken between the first and the
    last second that is louder than QUIET_DB.
    """
    x = np.memmap(samples_path, dtype="<f4", mode="r")
    n = len(x) // BENCH_RATE
    if n == 0:
        return 0, 0
    power = np.mean(np.asarray(x[:n * BENCH_RATE], np.float64).reshape(n, BENCH_RATE) ** 2, axis=1)
    loud = np.nonzero(10 * np.log10(power + 1e-20) > QUIET_DB)[0]
    return (int(loud[0]), int(loud[-1]) + 1) if len(loud) else (0, 0)


def find_tracks(decoded_dir, workers):
    """Music files of the packages: audio files below a folder named music.

    Sound effects (colobot's and etr's sounds/ folders) are not music and are left out,
    and so are the tracks of SAME_RECORDING. Every track is decoded once to
    11025 Hz mono float samples in decoded_dir (its "samples" file), for its audible span
    and for the speed-benchmark references.
    """
    found, tracks, skipped = [], [], []
    for package in PACKAGES:
        files = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True,
                               check=True).stdout.split("\n")
        music = sorted(f for f in files if f.lower().endswith(AUDIO_EXTENSIONS)
                       and "/music/" in f and os.path.isfile(f))
        for path in music:
            stem = os.path.splitext(os.path.basename(path))[0]
            parent = os.path.basename(os.path.dirname(path))
            name = SHORT_NAMES[package] + "-" + (parent + "-" if parent != "music" else "") + stem
            found.append({"name": name, "source": path, "package": package,
                          "ext": os.path.splitext(path)[1],
                          "samples": os.path.join(decoded_dir, name + ".f32")})
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(lambda t: decode_mono(t["source"], t["samples"]), found))
    for t in found:
        t["seconds"] = duration_of(t["source"])
        t["audible"] = audible_span(t["samples"])
        audible = t["audible"][1] - t["audible"][0]
        if t["name"] in SAME_RECORDING:
            skipped.append((t["name"], t["seconds"], SAME_RECORDING[t["name"]]))
        elif audible < MIN_TRACK_SECONDS:
            skipped.append((t["name"], t["seconds"], "%d s audible, fewer than %g s"
                            % (audible, MIN_TRACK_SECONDS)))
        else:
            tracks.append(t)
    return tracks, skipped


def rng_for(*parts):
    return random.Random(":".join([SEED] + [str(p) for p in parts]))


def pick_start(track, transform, span):
    """A start (millisecond steps) inside the audible span, 2 s from both of its ends."""
    first, end = track["audible"]
    end = min(end, track["seconds"])
    lo, hi = first + 2.0, end - span - 2.0
    if hi <= lo:
        lo, hi = float(first), max(float(first), end - span - 0.1)
    return round(rng_for(track["name"], transform).uniform(lo, hi), 3)


def decode_excerpt(source, start, seconds):
    """Stereo float samples at RATE of [start, start + seconds) of the file."""
    raw = run(["ffmpeg", "-v", "error", "-nostdin", "-ss", "%.3f" % start, "-t", "%.3f" % seconds,
               "-i", source, "-ac", "2", "-ar", str(RATE), "-f", "f32le", "-"],
              capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, 2).astype(np.float64)


def encode_mp3(samples, out):
    run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2",
         "-i", "-", "-c:a", "libmp3lame", "-b:a", "64k", out],
        input=samples.astype("<f4").tobytes())


def band_limited_noise(rng, frames, channels, band_hz):
    """Gaussian white noise with every spectral component above band_hz removed."""
    noise = rng.standard_normal((frames, channels))
    spectrum = np.fft.rfft(noise, axis=0)
    freqs = np.fft.rfftfreq(frames, 1.0 / RATE)
    spectrum[freqs > band_hz, :] = 0.0
    return np.fft.irfft(spectrum, n=frames, axis=0)


def make_queries_for_track(track, out_dir, unknown):
    """Makes the query files of one track; returns its truth rows."""
    rows = []
    name = track["name"]
    source = track["source"]
    if unknown:
        start = pick_start(track, "unknown", 30.0)
        rel = "queries/unknown/%s.mp3" % name
        encode_mp3(decode_excerpt(source, start, 30.0), os.path.join(out_dir, rel))
        return [(rel, "unknown", "-", start, 1.0, "")]
    ref = "refs/%s%s" % (name, track["ext"])

    start = pick_start(track, "mp3", 30.0)
    clean = decode_excerpt(source, start, 30.0)
    rel = "queries/mp3/%s.mp3" % name
    encode_mp3(clean, os.path.join(out_dir, rel))
    rows.append((rel, "mp3", ref, start, 1.0, ""))

    # Noise: signal power is the mean square of the clean excerpt over both channels and
    # the whole 30 s; the noise is scaled so that its own mean square is 10 dB below it.
    seed = int.from_bytes(hashlib.sha256((SEED + ":noise:" + name).encode()).digest()[:8], "little")
    noise = band_limited_noise(np.random.default_rng(seed), clean.shape[0], 2, NOISE_BAND_HZ)
    signal_power = float(np.mean(clean ** 2))
    noise *= np.sqrt(signal_power / 10 ** (NOISE_SNR_DB / 10) / float(np.mean(noise ** 2)))
    noisy = clean + noise
    peak = float(np.max(np.abs(noisy)))
    gain = 1.0 if peak <= 0.99 else 0.99 / peak  # scales both parts: the SNR stays 10 dB
    noisy *= gain
    noise_power = float(np.mean(noise ** 2))
    snr = 10 * np.log10(signal_power / noise_power)
    # The same ratio with only the signal's own 0-5.5 kHz part (what an 11025 Hz analysis
    # sees): a little lower, since some of the music's power lies above the band.
    spectrum = np.fft.rfft(clean, axis=0)
    spectrum[np.fft.rfftfreq(clean.shape[0], 1.0 / RATE) > NOISE_BAND_HZ, :] = 0.0
    in_band = float(np.mean(np.fft.irfft(spectrum, n=clean.shape[0], axis=0) ** 2))
    rel = "queries/noise/%s.mp3" % name
    encode_mp3(noisy, os.path.join(out_dir, rel))
    rows.append((rel, "noise", ref, start, 1.0, "snr_db=%.2f in_band_snr_db=%.2f gain=%.4f"
                 % (snr, 10 * np.log10(in_band / noise_power), gain)))

    start = pick_start(track, "aac", 15.0)
    rel = "queries/aac/%s.m4a" % name
    run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-ss", "%.3f" % start, "-t", "15",
         "-i", source, "-ac", "2", "-af", "aresample=%d,volume=-12dB" % RATE,
         "-c:a", "aac", "-b:a", "96k", os.path.join(out_dir, rel)])
    rows.append((rel, "aac", ref, start, 1.0, ""))

    # Tempo +2 %: 30.6 s of the track become 30 s of query. Query time q shows reference
    # time start + 1.02 q, so the scale (reference time / query time) is 1.02.
    span = 30.0 * TEMPO
    filters = {
        "tempo": "aresample=%d,asetrate=%d,aresample=%d" % (RATE, round(RATE * TEMPO), RATE),
        "atempo": "aresample=%d,atempo=%g" % (RATE, TEMPO),
    }
    for transform, chain in filters.items():
        start = pick_start(track, transform, span)
        rel = "queries/%s/%s.mp3" % (transform, name)
        run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-ss", "%.3f" % start, "-t", "%.3f" % span,
             "-i", source, "-ac", "2", "-af", chain, "-c:a", "libmp3lame", "-b:a", "64k",
             os.path.join(out_dir, rel)])
        rows.append((rel, transform, ref, start, TEMPO, ""))
    return rows


def codegen_records(codegen, out_dir, rel_paths, jobs):
    """quorvel-codegen -s records of the files, in the order given (run in out_dir).

    The list is split into `jobs` parts fingerprinted by separate processes at once.
    """
    parts = [rel_paths[i::jobs] for i in range(jobs)]
    parts = [p for p in parts if p]

    def one(part):
        with tempfile.NamedTemporaryFile("w", suffix=".lst", delete=False) as f:
            f.write("".join(p + "\n" for p in part))
            listing = f.name
        try:
            with open(listing) as stdin:
                out = subprocess.run([codegen, "-s"], stdin=stdin, cwd=out_dir,
                                     capture_output=True, text=True)
        finally:
            os.unlink(listing)
        records = json.loads(out.stdout)
        for r in records:
            if "error" in r:
                raise RuntimeError("quorvel-codegen failed on %s: %s"
                                   % (r["metadata"]["filename"], r["error"]))
        return records

    by_name = {}
    with concurrent.futures.ThreadPoolExecutor(len(parts)) as pool:
        for records in pool.map(one, parts):
            for r in records:
                by_name[r["metadata"]["filename"]] = r
    result = []
    for p in rel_paths:
        r = dict(by_name[p])
        r["tag"] = len(result)
        result.append(r)
    return result


def write_records(path, records):
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(r, separators=(",", ":")) for r in records)
                + "\n]\n")


# ---------------------------------------------------------------------------------------
# Speed-benchmark references: many excerpts and transformed copies of the corpus tracks.

BENCH_RATE = 11025  # the fingerprint's own rate: the decoder then only copies samples


def decode_mono(source, out):
    """Decodes a whole track to 11025 Hz mono float32 samples in the file out."""
    with open(out, "wb") as f:
        run(["ffmpeg", "-v", "error", "-nostdin", "-i", source, "-ac", "1",
             "-ar", str(BENCH_RATE), "-f", "f32le", "-"], stdout=f)


def bench_variant(index, tracks):
    """The recipe of bench reference `index`: everything drawn from its own seeded generator."""
    rng = rng_for("bench", index)
    track = tracks[rng.randrange(len(tracks))]
    tempo = 1.0 + rng.choice([-1, 1]) * rng.uniform(0.01, 0.05) if rng.random() < 0.7 else 1.0
    seconds = rng.uniform(30.0, 180.0)
    first, end = track["audible"]
    span = min(seconds * tempo, end - first - 0.25)  # reference seconds used
    start = rng.uniform(first, max(first, end - span - 0.25))
    gain_db = rng.uniform(-12.0, 3.0)
    snr_db = rng.uniform(5.0, 30.0) if rng.random() < 0.5 else None
    return {"track": track["name"], "start": round(start, 3), "span": round(span, 3),
            "tempo": round(tempo, 5), "gain_db": round(gain_db, 2),
            "snr_db": None if snr_db is None else round(snr_db, 2)}


def render_variant(index, recipe, audio):
    """11025 Hz mono 16-bit samples of a recipe."""
    x = audio[recipe["track"]]
    a = int(round(recipe["start"] * BENCH_RATE))
    n_ref = int(recipe["span"] * BENCH_RATE)
    seg = np.asarray(x[a:a + n_ref], dtype=np.float64)
    tempo = recipe["tempo"]
    if tempo != 1.0:  # played faster (tempo > 1) or slower: linear interpolation
        n_out = int(len(seg) / tempo)
        pos = np.arange(n_out) * tempo
        seg = np.interp(pos, np.arange(len(seg)), seg)
    seg = seg * 10 ** (recipe["gain_db"] / 20)
    if recipe["snr_db"] is not None:
        power = float(np.mean(seg ** 2)) if len(seg) else 0.0
        noise = np.random.default_rng(index).standard_normal(len(seg))
        seg = seg + noise * np.sqrt(power / 10 ** (recipe["snr_db"] / 10))
    return np.clip(np.round(seg * 32767.0), -32768, 32767).astype("<i2")


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(BENCH_RATE)
        w.writeframes(samples.tobytes())


_bench_audio = None


def _bench_init(decoded):
    """Maps the decoded tracks (float32 files shared by every worker) into this worker."""
    global _bench_audio
    _bench_audio = {name: np.memmap(path, dtype="<f4", mode="r") for name, path in decoded}


def _bench_chunk(args):
    """Renders a chunk of bench references to WAV files, fingerprints them, deletes them."""
    codegen, indices, recipes, tmp_root = args
    work = tempfile.mkdtemp(dir=tmp_root)
    try:
        names = []
        for i, recipe in zip(indices, recipes):
            name = "bench/%05d-%s-s%.1f-d%.1f-t%.3f-g%.1f-n%s.wav" % (
                i, recipe["track"], recipe["start"], recipe["span"] / recipe["tempo"],
                recipe["tempo"], recipe["gain_db"],
                "none" if recipe["snr_db"] is None else "%.1f" % recipe["snr_db"])
            os.makedirs(os.path.join(work, "bench"), exist_ok=True)
            write_wav(os.path.join(work, name), render_variant(i, recipe, _bench_audio))
            names.append(name)
        with tempfile.NamedTemporaryFile("w", dir=work, suffix=".lst", delete=False) as f:
            f.write("".join(n + "\n" for n in names))
            listing = f.name
        with open(listing) as stdin:
            out = subprocess.run([codegen, "-s"], stdin=stdin, cwd=work,
                                 capture_output=True, text=True)
        records = {r["metadata"]["filename"]: r for r in json.loads(out.stdout)}
        return [records[n] for n in names]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def build_bench_refs(codegen, out_dir, tracks, count, workers):
    recipes = [bench_variant(i, tracks) for i in range(count)]
    with open(os.path.join(out_dir, "bench-refs.tsv"), "w") as f:
        f.write("index\ttrack\tstart_s\tspan_s\ttempo\tgain_db\tsnr_db\n")
        for i, r in enumerate(recipes):
            f.write("%d\t%s\t%.3f\t%.3f\t%.5f\t%.2f\t%s\n" % (
                i, r["track"], r["start"], r["span"], r["tempo"], r["gain_db"],
                "-" if r["snr_db"] is None else "%.2f" % r["snr_db"]))
    chunk = 40
    decoded = [(t["name"], t["samples"]) for t in tracks]
    tmp_root = os.path.dirname(tracks[0]["samples"])
    jobs = [(codegen, list(range(i, min(i + chunk, count))), recipes[i:i + chunk], tmp_root)
            for i in range(0, count, chunk)]
    records = []
    with multiprocessing.Pool(workers, initializer=_bench_init, initargs=(decoded,)) as pool:
        for done, part in enumerate(pool.imap(_bench_chunk, jobs), 1):
            records.extend(part)
            if done % 25 == 0:
                log("  bench refs: %d of %d" % (len(records), count))
    errors = [r for r in records if "error" in r]
    if errors:
        raise RuntimeError("%d bench references failed, first: %s" % (len(errors), errors[0]))
    for i, r in enumerate(records):
        r["tag"] = i
    write_records(os.path.join(out_dir, "bench-refs.json"), records)
    return records


# ---------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--codegen", default="build/src/quorvel-codegen",
                        help="the quorvel-codegen program (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=6,
                        help="worker processes for excerpts and fingerprints (default 6)")
    parser.add_argument("--bench-refs", type=int, default=10000,
                        help="number of speed-benchmark references (default 10000; 0: none)")
    args = parser.parse_args()
    began = time.time()
    codegen = os.path.abspath(args.codegen)
    if not os.access(codegen, os.X_OK):
        sys.exit("quorvel-codegen not found at %s (build it, or give --codegen)" % codegen)
    final_dir = os.path.abspath(args.out_dir)
    # Built beside the target and moved into place at the end, so that OUT_DIR is always
    # either the previous complete corpus or the new one.
    out_dir = final_dir + ".building"
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    decoded_dir = tempfile.mkdtemp(prefix="quorvel-corpus-",
                                   dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        build(args, codegen, out_dir, final_dir, decoded_dir, began)
    finally:
        shutil.rmtree(decoded_dir, ignore_errors=True)
    if os.path.exists(final_dir):
        shutil.rmtree(final_dir + ".old", ignore_errors=True)
        os.rename(final_dir, final_dir + ".old")
    os.rename(out_dir, final_dir)
    shutil.rmtree(final_dir + ".old", ignore_errors=True)
    log("done in %.0f s: %s" % (time.time() - began, final_dir))


def build(args, codegen, out_dir, final_dir, decoded_dir, began):
    install_packages()
    tracks, skipped = find_tracks(decoded_dir, args.jobs)
    log("%d usable music tracks, %d left out" % (len(tracks), len(skipped)))
    if len(tracks) < UNKNOWN_COUNT + 40:
        log("warning: fewer than 50 usable tracks: %d references" % (len(tracks) - UNKNOWN_COUNT))
    order = sorted(tracks, key=lambda t: t["name"])
    rng_for("split").shuffle(order)
    unknown = sorted(order[:UNKNOWN_COUNT], key=lambda t: t["name"])
    refs = sorted(order[UNKNOWN_COUNT:], key=lambda t: t["name"])

    for sub in ["refs", "unknown"] + ["queries/" + t for t in TRANSFORMS]:
        path = os.path.join(out_dir, sub)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
    for t in refs:
        os.symlink(t["source"], os.path.join(out_dir, "refs", t["name"] + t["ext"]))
    for t in unknown:
        os.symlink(t["source"], os.path.join(out_dir, "unknown", t["name"] + t["ext"]))

    log("making query excerpts")
    rows = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(make_queries_for_track, t, out_dir, False) for t in refs]
        futures += [pool.submit(make_queries_for_track, t, out_dir, True) for t in unknown]
        for f in futures:
            rows.extend(f.result())
    t_excerpts = time.time()

    log("fingerprinting references and queries")
    ref_paths = ["refs/%s%s" % (t["name"], t["ext"]) for t in refs]
    write_records(os.path.join(out_dir, "refs.json"),
                  codegen_records(codegen, out_dir, ref_paths, min(args.jobs, 4)))
    for transform in TRANSFORMS:
        paths = [r[0] for r in rows if r[1] == transform]
        write_records(os.path.join(out_dir, "queries-%s.json" % transform),
                      codegen_records(codegen, out_dir, paths, min(args.jobs, 4)))
    with open(os.path.join(out_dir, "truth.tsv"), "w") as f:
        f.write("query\ttransform\treference\toffset_s\tscale\tnote\n")
        for r in rows:
            f.write("%s\t%s\t%s\t%.3f\t%.4f\t%s\n" % r)
    with open(os.path.join(out_dir, "tracks.tsv"), "w") as f:
        f.write("name\trole\tseconds\taudible_s\tpackage\tsource\n")
        for role, group in (("reference", refs), ("unknown", unknown)):
            for t in group:
                f.write("%s\t%s\t%.3f\t%d-%d\t%s\t%s\n" % (
                    t["name"], role, t["seconds"], t["audible"][0], t["audible"][1],
                    t["package"], t["source"]))
        for name, seconds, why in skipped:
            f.write("%s\tleft out: %s\t%.3f\t\t\t\n" % (name, why, seconds))
    t_records = time.time()

    bench_seconds = 0.0
    if args.bench_refs > 0:
        log("making %d speed-benchmark references" % args.bench_refs)
        records = build_bench_refs(codegen, out_dir, refs + unknown, args.bench_refs, args.jobs)
        bench_seconds = sum(r["metadata"]["samples_decoded"] for r in records) / BENCH_RATE
    t_bench = time.time()

    write_readme(out_dir, final_dir, refs, unknown, skipped, rows, args, bench_seconds,
                 {"excerpts": t_excerpts - began, "records": t_records - t_excerpts,
                  "bench": t_bench - t_records, "total": t_bench - began})
    with open(os.path.join(out_dir, "READY"), "w") as f:
        f.write("built in %.0f s\n" % (t_bench - began))


def write_readme(out_dir, final_dir, refs, unknown, skipped, rows, args, bench_seconds, times):
    counts = {t: sum(1 for r in rows if r[1] == t) for t in TRANSFORMS}
    ref_seconds = sum(t["seconds"] for t in refs)
    lines = [
        "# Identification-quality corpus",
        "",
        "Built by `bench/match-corpus.py` (seed text `%s`); rebuild with" % SEED,
        "",
        "    bench/match-corpus.py --codegen %s --jobs %d --bench-refs %d %s"
        % (args.codegen, args.jobs, args.bench_refs, final_dir),
        "",
        "Music of the Debian packages %s: every audio file below a `music/` folder "
        "(sound effects are not used)." % ", ".join("`%s`" % p for p in PACKAGES),
        "",
        "- %d usable tracks: %d references (%.1f min in all) and %d tracks kept out of the "
        "index for the unknown queries." % (len(refs) + len(unknown), len(refs),
                                           ref_seconds / 60, len(unknown)),
        "- Left out: " + "; ".join("%s (%.1f s, %s)" % s for s in skipped) + ".",
        "- The split into references and unknown tracks is a shuffle seeded with a fixed text.",
        "",
        "## Layout",
        "",
        "| path | what |",
        "|---|---|",
        "| `refs/NAME.EXT` | symbolic links to the reference tracks (whole tracks, as installed) |",
        "| `unknown/NAME.EXT` | links to the tracks not in the index |",
        "| `queries/T/NAME.mp3` (`.m4a` for aac) | query excerpts of transform T |",
        "| `refs.json` | `quorvel-codegen -s` records of `refs/*` (names as `refs/NAME.EXT`) |",
        "| `queries-T.json` | `quorvel-codegen -s` records of `queries/T/*` |",
        "| `truth.tsv` | query, transform, true reference name (`-`: unknown), true offset "
        "(s, start of the excerpt in the reference), true scale (reference time / query "
        "time), note |",
        "| `tracks.tsv` | every track found: role, length, package, installed path |",
        "| `bench-refs.json` | %d records for the speed benchmark (see below) |" % args.bench_refs,
        "| `bench-refs.tsv` | the recipe of every bench reference |",
        "",
        "Every record was made by `quorvel-codegen -s` run in this folder, so the names "
        "(`metadata.filename`) are the relative paths above; `truth.tsv` uses the same names. "
        "Queries are fingerprinted whole, so their code times start at the excerpt's start; "
        "a code time counts units of 23 ms (43.48 per second). Offsets in `truth.tsv` are "
        "seconds of the excerpt's start in the reference.",
        "",
        "## Transforms",
        "",
        "| transform | queries | what |",
        "|---|---|---|",
    ]
    for t, (_, what) in TRANSFORMS.items():
        lines.append("| `%s` | %d | %s |" % (t, counts[t], what))
    lines += [
        "",
        "- Usable: a track with at least %g s of audible music. The audible span runs from the "
        "first to the last whole second (of the track decoded to 11025 Hz mono) whose mean "
        "square is above %g dBFS; two colobot tracks are about 20 s of music padded with a "
        "minute of digital silence, and are left out." % (MIN_TRACK_SECONDS, QUIET_DB),
        "- Excerpt starts are drawn per track and transform from a generator seeded with the "
        "track name and the transform, uniformly in [first + 2 s, end - span - 2 s] of the "
        "audible span, in millisecond steps; `mp3` and `noise` share their start (the same "
        "excerpt).",
        "- Every excerpt is decoded by ffmpeg with an accurate seek (`-ss` before `-i`), "
        "made stereo at 44.1 kHz, and encoded with libmp3lame 64 kbps (CBR) or ffmpeg's "
        "aac encoder at 96 kbps in M4A.",
        "- Noise: Gaussian white noise (numpy, seeded per track), with every FFT bin above "
        "5.5 kHz removed, independent in the two channels. SNR = 10 log10(signal power / "
        "noise power), where signal power is the mean square of the clean 30 s excerpt "
        "(both channels, full band, as decoded at 44.1 kHz) and noise power the mean square "
        "of the added noise; it is 10.00 dB for every query (noted in `truth.tsv`, with the "
        "in-band SNR that counts only the signal's own 0-5.5 kHz part). Where "
        "the sum would exceed 0.99 of full scale, signal and noise are scaled down together "
        "(the gain is noted; the SNR is unchanged).",
        "- `tempo`: ffmpeg `aresample=44100,asetrate=44982,aresample=44100`, i.e. the audio "
        "is resampled so that it plays 2 % faster, pitch rising by 2 % too, like a faster "
        "turntable or radio speed-up: a pure time scale of the signal. `atempo` changes time "
        "by the same factor with pitch kept (overlap-add), which adds its own artefacts; it "
        "is an extra case. Both take 30.6 s of the track from the recorded start; query "
        "time q is reference time start + 1.02 q.",
        "",
        "## Speed-benchmark references (`bench-refs.json`)",
        "",
        "%d records from all %d usable tracks (references and unknown tracks), %.1f hours of "
        "audio in all. Reference i uses a generator seeded with i: a track chosen uniformly; "
        "a length of 30 to 180 s (uniform); with probability 0.7 a tempo factor 1 +- (1 to 5 %%) "
        "(uniform, either sign), made by linear interpolation of the 11025 Hz mono signal "
        "(time and pitch scale together), otherwise 1; a start uniform over the audible span; a "
        "gain of -12 to +3 dB; with probability 0.5 white Gaussian noise at 5 to 30 dB SNR "
        "(full band). Each is written as a 16-bit mono WAV at 11025 Hz in /dev/shm, "
        "fingerprinted by `quorvel-codegen -s` in chunks of 40 on %d worker processes, and "
        "deleted. Each track is decoded once (11025 Hz mono float in /dev/shm) and shared by "
        "the workers. Where the audible span is shorter than the length drawn, the excerpt "
        "is the whole span. The recipes are in `bench-refs.tsv`; names hold them too."
        % (args.bench_refs, len(refs) + len(unknown), bench_seconds / 3600, args.jobs),
        "",
        "## Build time",
        "",
        "Excerpts %.0f s, reference and query records %.0f s, bench references %.0f s; "
        "total %.0f s (%d worker processes)." % (times["excerpts"], times["records"],
                                                 times["bench"], times["total"], args.jobs),
        "",
    ]
    with open(os.path.join(out_dir, "README"), "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
