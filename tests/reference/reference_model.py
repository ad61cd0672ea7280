#!/usr/bin/env python3
"""Bit-exact reference model of the quorvel code generator, in Python with numpy.

The model computes the code string of float32 samples (mono, 11025 Hz) stage by stage:
whitening, subband filter bank, onset detection, code hashing, code text, zlib stream and
URL-safe base64. It is written from the definition of the format, independently of the C++
sources, so that the two can be compared bit for bit.

float32 steps use numpy float32 scalars or arrays, so that every product and every sum is
rounded to float32 on its own. Sequential sums are written as explicit loops over the
summation index and vectorised only across independent sums (never numpy sum/dot/cumsum,
which may reorder). Double steps use Python floats; cos, sin and exp come from the
platform's maths library through the math module.

Modes:
  --selftest              check the model against the known values of the format
  --check CODEGEN_RAW     self test, then fingerprint generated signals (plain signals, an
                          offset sweep and knife-edge signals) with the model and with the
                          C++ tool; report every case that differs and fail if any does
  --raw FILE [--offset N] [--cpp CODEGEN_RAW]
                          fingerprint a raw s16le 11025 Hz mono file (for example from
                          ffmpeg -i x.mp3 -ac 1 -ar 11025 -f s16le x.raw) and, with --cpp,
                          compare with the C++ tool
  --chunks PIECES         (with --check or --cpp, repeatable) run the C++ tool as
                          codegen_raw --chunks=PIECES, which feeds the samples to the
                          incremental pipeline in pieces of the sizes PIECES gives, once
                          per PIECES, instead of running it on the whole buffer
"""

import argparse
import base64
import ctypes
import ctypes.util
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

F32 = np.float32
M32 = 0xFFFFFFFF
INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# ---------------------------------------------------------------------------------------
# Whitening: order-40 linear prediction, re-estimated every 10000 samples from a smoothed
# autocorrelation; the prediction residual is the output.

ORDER = 40
BLOCK = 10000
SMOOTHING = F32(0.125)
INITIAL_R0 = F32(0.001)


class WhiteningState:
    """Carried state of the whitening stage: autocorrelation R and input history H."""

    def __init__(self):
        self.r = np.zeros(ORDER + 1, F32)
        self.r[0] = INITIAL_R0
        self.h = np.zeros(ORDER + 1, F32)


def autocorrelation_update(xb, r):
    """Adds the block's raw autocorrelation (lags 0..40) into R with smoothing 1/8."""
    length = len(xb)
    acc = np.zeros(ORDER + 1, F32)
    if not xb.any():
        # Only zero products: every sum stays exactly +0 (long silences go fast).
        r[:] = r + (acc - r) * SMOOTHING
        return
    rev = xb[::-1].copy()
    # acc[i] += xb[k] * xb[k - i], in increasing k, for all lags i <= k at once.
    for k in range(length):
        m = min(k, ORDER) + 1
        base = length - 1 - k
        acc[:m] += xb[k] * rev[base : base + m]
    r[:] = r + (acc - r) * SMOOTHING


def levinson_durbin(r):
    """Prediction coefficients a[1..40] from R; stops (rest 0) when E is 0 or not finite."""
    a = np.zeros(ORDER + 1, F32)
    e = r[0]
    one = F32(1.0)
    for i in range(1, ORDER + 1):
        acc = F32(0.0)
        for j in range(1, i):
            acc = acc + a[j] * r[i - j]
        if e == 0 or not np.isfinite(e):
            break
        k = (r[i] - acc) / e
        a[i] = k
        for j in range(1, i // 2 + 1):
            p = a[j]
            q = a[i - j]
            a[j] = p - k * q
            a[i - j] = q - k * p
        e = e * (one - k * k)
    return a


def prediction_filter(xb, h, a):
    """Residual of the block: x[k] - sum_j a[j] * x[k - j], history H before the block."""
    length = len(xb)
    ext = np.concatenate([h[:ORDER], xb])
    v = xb.copy()
    # Before the block, lag j of sample k reads H[k + 40 - j] = ext[40 + k - j].
    for j in range(1, ORDER + 1):
        v = v - a[j] * ext[ORDER - j : ORDER - j + length]
    return v


def history_update(x, start, length, h):
    """Keeps the last 41 input samples of the block (0 before the start of the input)."""
    for m in range(ORDER + 1):
        pos = start + length - 1 - ORDER + m
        h[m] = x[pos] if pos >= 0 else F32(0.0)


def whiten_block(x, y, start, length, state):
    """One block: autocorrelation, recursion, filter, history, in that order."""
    xb = x[start : start + length]
    autocorrelation_update(xb, state.r)
    a = levinson_durbin(state.r)
    y[start : start + length] = prediction_filter(xb, state.h, a)
    history_update(x, start, length, state.h)


def whiten(x, state=None):
    """Whitened signal; the last block is one sample short, output element N-1 is 0."""
    n = len(x)
    y = np.zeros(n, F32)
    state = state if state is not None else WhiteningState()
    start = 0
    while start < n:
        length = BLOCK if start + BLOCK < n else n - 1 - start
        whiten_block(x, y, start, length, state)
        start += BLOCK
    return y


# ---------------------------------------------------------------------------------------
# Subband filter bank: 128-tap window, fold to 16, project on 8 complex exponentials; one
# energy frame every 8 samples.

SUBBAND_WINDOW = np.array(
    [
        0.000000477, 0.000000954, 0.000001431, 0.000002384, 0.000003815, 0.000006199,
        0.000009060, 0.000013828, 0.000019550, 0.000027657, 0.000037670, 0.000049591,
        0.000062943, 0.000076771, 0.000090599, 0.000101566, -0.000108242, -0.000106812,
        -0.000095367, -0.000069618, -0.000027180, 0.000034332, 0.000116348, 0.000218868,
        0.000339031, 0.000472546, 0.000611782, 0.000747204, 0.000866413, 0.000954151,
        0.000994205, 0.000971317, -0.000868797, -0.000674248, -0.000378609, 0.000021458,
        0.000522137, 0.001111031, 0.001766682, 0.002457142, 0.003141880, 0.003771782,
        0.004290581, 0.004638195, 0.004752159, 0.004573822, 0.004049301, 0.003134727,
        -0.001800537, -0.000033379, 0.002161503, 0.004756451, 0.007703304, 0.010933399,
        0.014358521, 0.017876148, 0.021372318, 0.024725437, 0.027815342, 0.030526638,
        0.032754898, 0.034412861, 0.035435200, 0.035780907, -0.035435200, -0.034412861,
        -0.032754898, -0.030526638, -0.027815342, -0.024725437, -0.021372318, -0.017876148,
        -0.014358521, -0.010933399, -0.007703304, -0.004756451, -0.002161503, 0.000033379,
        0.001800537, 0.003134727, -0.004049301, -0.004573822, -0.004752159, -0.004638195,
        -0.004290581, -0.003771782, -0.003141880, -0.002457142, -0.001766682, -0.001111031,
        -0.000522137, -0.000021458, 0.000378609, 0.000674248, 0.000868797, 0.000971317,
        -0.000994205, -0.000954151, -0.000866413, -0.000747204, -0.000611782, -0.000472546,
        -0.000339031, -0.000218868, -0.000116348, -0.000034332, 0.000027180, 0.000069618,
        0.000095367, 0.000106812, 0.000108242, 0.000101566, -0.000090599, -0.000076771,
        -0.000062943, -0.000049591, -0.000037670, -0.000027657, -0.000019550, -0.000013828,
        -0.000009060, -0.000006199, -0.000003815, -0.000002384, -0.000001431, -0.000000954,
        -0.000000477, 0.000000000,
    ],
    dtype=F32,
)

PI_OVER_16 = 0.19634954084936207
BANDS = 8


def modulation_matrices():
    """C and S (8 x 16 float32): cos and sin of w * pi/16, w = (2i+1)(j-4) as uint32."""
    c = np.zeros((BANDS, 16), F32)
    s = np.zeros((BANDS, 16), F32)
    for i in range(BANDS):
        for j in range(16):
            w = ((2 * i + 1) * (j - 4)) & M32
            theta = float(w) * PI_OVER_16
            c[i, j] = F32(math.cos(theta))
            s[i, j] = F32(math.sin(theta))
    return c, s


def subband_energy(x, chunk_frames=32768):
    """Energy matrix (8 x F float32), F = (N - 127) // 8 frames, 0 frames below 127 samples."""
    n = len(x)
    frames = (n - 127) // 8 if n >= 127 else 0
    energy = np.zeros((BANDS, frames), F32)
    c, s = modulation_matrices()
    taps = np.arange(128)
    for first in range(0, frames, chunk_frames):
        count = min(chunk_frames, frames - first)
        idx = 8 * (first + np.arange(count))[:, None] + taps[None, :]
        z = x[idx] * SUBBAND_WINDOW
        u = z[:, 0:16]
        for m in range(1, 8):
            u = u + z[:, 16 * m : 16 * m + 16]
        re = np.zeros((count, BANDS), F32)
        im = np.zeros((count, BANDS), F32)
        for k in range(16):
            uk = u[:, k : k + 1]
            re = re + uk * c[:, k]
            im = im - uk * s[:, k]
        energy[:, first : first + count] = (im * im + re * re).T
    return energy


# ---------------------------------------------------------------------------------------
# Onset detection: envelope every 4 energy frames, 7-tap derivative, leaky integrator and
# an adaptive decaying threshold per band.

ENVELOPE_WINDOW = np.array(
    [F32(0.5 - 0.5 * math.cos(k * 0.8975979010256552)) for k in range(8)], dtype=F32
)
ONSET_FILTER = (0.1883, 0.423, 0.3392)
LEAK = 0.98
OVERSHOOT = 1.1
MERGE_DISTANCE = 128
TARGET_SPACING = 345


def envelope(energy):
    """env (8 x nfr float32): sqrtf of the windowed sum of 8 energy frames, hop 4."""
    cols = energy.shape[1]
    nfr = int(np.floor(F32(cols) / F32(4.0))) - 1
    if nfr <= 0:
        return np.zeros((BANDS, 0), F32)
    base = 4 * np.arange(nfr)
    acc = np.zeros((BANDS, nfr), F32)
    for k in range(8):
        acc = acc + energy[:, base + k] * ENVELOPE_WINDOW[k]
    return np.sqrt(acc)


def onset_filter(env_band):
    """Filter output per frame (double): sum of c_t * (e[i-t] - e[i-6+t]), 0 for i <= 5."""
    nfr = len(env_band)
    x = np.zeros(nfr, np.float64)
    if nfr > 6:
        acc = np.zeros(nfr - 6, np.float64)
        for t in range(3):
            d = env_band[6 - t : nfr - t] - env_band[t : nfr - 6 + t]  # float32 difference
            acc = acc + d.astype(np.float64) * ONSET_FILTER[t]
        x[6:] = acc
    return x.tolist()


def detect_band(env_band, target_spacing):
    """Onset frames of one band (falling edge over the threshold, 128-frame merge)."""
    nfr = len(env_band)
    xs = onset_filter(env_band)
    filtered = 0.0
    threshold = float(env_band[0]) if nfr > 0 else 0.0
    tau = 1.0
    above = 0
    since_onset = 0
    onsets = []
    for i in range(nfr):
        filtered = xs[i] + filtered * LEAK
        now_above = filtered > threshold
        if now_above:
            threshold = filtered * OVERSHOOT
        else:
            threshold = threshold * math.exp(-1.0 / tau)
            if above:
                if onsets and onsets[-1] > i - MERGE_DISTANCE:
                    onsets.pop()
                onsets.append(i)
                since_onset = 0
        since_onset += 1
        if since_onset > target_spacing:
            tau -= 1.0
            if tau < 1.0:
                tau = 1.0
        else:
            tau += 1.0
        above = 1 if now_above else 0
    return onsets


def adaptive_onsets(energy, target_spacing=TARGET_SPACING):
    """Onset frame lists of the 8 bands."""
    env = envelope(energy)
    return [detect_band(env[b], target_spacing) for b in range(BANDS)]


# ---------------------------------------------------------------------------------------
# Code hashing: pairs of onset intervals, quantized to about 23 ms, hashed with the band.

FRAMES_PER_SECOND = 344.53125
QUANT_C1 = float(F32(256.0 / 11025.0))  # 0.02321995422244072
QUANT_C2 = 256.0 / 11025.0  # 0.023219954648526078
HASH_SEED = 0x9EA5FA36
HASH_MASK = 0xFFFFF


def to_int32_or_min(value):
    """A rounded double converted to a signed 32-bit integer; out of range gives INT32_MIN."""
    return value if INT32_MIN <= value <= INT32_MAX else INT32_MIN


def quantized_time_for_frame_delta(d):
    """Interval in frames to quantized units: floor, no offset."""
    t = float(d) / FRAMES_PER_SECOND
    t = t * 1000.0
    u = t / QUANT_C1
    n = to_int32_or_min(math.floor(u))
    v = float(n) * QUANT_C2
    v = v / 23.0
    return int(v) & M32 if v >= 0 else 0


def quantized_time_for_frame_absolute(f, offset_seconds):
    """Onset frame to quantized absolute time: offset added, rounded to nearest even."""
    t = float(f) / FRAMES_PER_SECOND
    t = float(offset_seconds) + t
    t = t * 1000.0
    u = t / QUANT_C1
    # round() on a float rounds half to even, like rint; the count is a 64-bit integer, so
    # it does not saturate past 2^31 (about 49865 s in).
    n = round(u)
    v = float(n) * QUANT_C2
    v = v / 23.0
    if v < 0:
        return 0
    return int(v) if v < 2.0**32 else M32


def murmur_hash2(data, seed):
    """The 32-bit MurmurHash2 of a byte string."""
    m = 0x5BD1E995
    length = len(data)
    h = (seed ^ length) & M32
    i = 0
    while length >= 4:
        k = int.from_bytes(data[i : i + 4], "little")
        k = (k * m) & M32
        k ^= k >> 24
        k = (k * m) & M32
        h = (h * m) & M32
        h ^= k
        i += 4
        length -= 4
    if length == 3:
        h ^= data[i + 2] << 16
    if length >= 2:
        h ^= data[i + 1] << 8
    if length >= 1:
        h ^= data[i]
        h = (h * m) & M32
    h ^= h >> 13
    h = (h * m) & M32
    h ^= h >> 15
    return h


def interval_pairs(a):
    """The six interval pairs of an onset (a = its frame and up to 4 following ones)."""
    formed = {3: 1, 4: 3}.get(len(a), 6)
    pairs = [(a[1] - a[0], a[2] - a[1])]
    if formed >= 3:
        pairs += [(a[1] - a[0], a[3] - a[1]), (a[2] - a[0], a[3] - a[2])]
    if formed == 6:
        pairs += [(a[1] - a[0], a[4] - a[1]), (a[2] - a[0], a[4] - a[2]),
                  (a[3] - a[0], a[4] - a[3])]
    return pairs + [(0, 0)] * (6 - formed)


def fingerprint_codes(onsets, offset_seconds):
    """Codes (time, hash, band, onset index) ordered by band, onset, pair."""
    codes = []
    for band, t in enumerate(onsets):
        m = len(t)
        for e in range(m - 2):
            quantized = quantized_time_for_frame_absolute(t[e], offset_seconds)
            for first, second in interval_pairs(t[e : e + 5]):
                key = struct.pack(
                    "<HHB",
                    quantized_time_for_frame_delta(first) & 0xFFFF,
                    quantized_time_for_frame_delta(second) & 0xFFFF,
                    band,
                )
                codes.append((quantized, murmur_hash2(key, HASH_SEED) & HASH_MASK, band, e))
    return codes


# ---------------------------------------------------------------------------------------
# Code string: hexadecimal code text (all times, then all hashes), zlib stream, URL-safe
# base64; empty for fewer than 3 codes.

STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
URL_SAFE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def code_text(codes):
    """Lower-case hex fields of at least 5 digits: every time, then every hash."""
    return "".join("%05x" % c[0] for c in codes) + "".join("%05x" % c[1] for c in codes)


def base64_encode(data, url_safe):
    """Base64 with '=' padding in both alphabets."""
    alphabet = URL_SAFE_ALPHABET if url_safe else STANDARD_ALPHABET
    out = []
    for i in range(0, len(data), 3):
        group = data[i : i + 3]
        r = len(group)
        b0, b1, b2 = (group + b"\0\0")[:3]
        pos = (b0 >> 2, ((b0 & 0x03) << 4) + (b1 >> 4), ((b1 & 0x0F) << 2) + (b2 >> 6), b2 & 0x3F)
        out.append("".join(alphabet[p] for p in pos[: r + 1]) + "=" * (3 - r))
    return "".join(out)


def compress(text):
    """URL-safe base64 of the zlib stream (default level, window, memory level, strategy)."""
    return base64_encode(zlib.compress(text.encode("ascii"), 6), True)


def code_string(codes):
    return "" if len(codes) < 3 else compress(code_text(codes))


# ---------------------------------------------------------------------------------------
# The pipeline.


class ModelResult:
    def __init__(self, codes, code_string_text, onsets):
        self.codes = codes
        self.code_string = code_string_text
        self.onsets = onsets

    @property
    def code_count(self):
        return len(self.codes)


def codegen(samples, offset_seconds):
    """Whitening, filter bank, onsets, codes and code string of float32 samples."""
    x = np.ascontiguousarray(samples, dtype=F32)
    with np.errstate(all="ignore"):
        whitened = whiten(x)
        energy = subband_energy(whitened)
        onsets = adaptive_onsets(energy)
    codes = fingerprint_codes(onsets, offset_seconds)
    return ModelResult(codes, code_string(codes), onsets)


# ---------------------------------------------------------------------------------------
# Self test against the known values of the format.


def deflate_single_call(data):
    """zlib stream made like the C++: deflateInit_ at level -1, one deflate(Z_FINISH)."""
    lib = ctypes.CDLL(ctypes.util.find_library("z"))

    class ZStream(ctypes.Structure):
        _fields_ = [
            ("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint),
            ("total_in", ctypes.c_ulong), ("next_out", ctypes.c_void_p),
            ("avail_out", ctypes.c_uint), ("total_out", ctypes.c_ulong),
            ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p),
            ("zalloc", ctypes.c_void_p), ("zfree", ctypes.c_void_p),
            ("opaque", ctypes.c_void_p), ("data_type", ctypes.c_int),
            ("adler", ctypes.c_ulong), ("reserved", ctypes.c_ulong),
        ]

    lib.zlibVersion.restype = ctypes.c_char_p
    src = ctypes.create_string_buffer(data, len(data))
    dst = ctypes.create_string_buffer(2 * len(data))
    stream = ZStream()
    stream.next_in = ctypes.cast(src, ctypes.c_void_p)
    stream.avail_in = len(data)
    if lib.deflateInit_(ctypes.byref(stream), -1, lib.zlibVersion(), ctypes.sizeof(stream)) != 0:
        raise RuntimeError("deflateInit_ failed")
    stream.next_out = ctypes.cast(dst, ctypes.c_void_p)
    stream.avail_out = 2 * len(data)
    status = lib.deflate(ctypes.byref(stream), 4)
    total = stream.total_out
    lib.deflateEnd(ctypes.byref(stream))
    if status != 1:
        raise RuntimeError("deflate did not finish in one call (status %d)" % status)
    return dst.raw[:total]


def selftest():
    """Checks the model's stages against the format's known values; returns failures."""
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    w = SUBBAND_WINDOW
    for k in range(63):
        sign = 1 if k in (15, 31, 47) else -1
        expect("window W[%d] vs W[%d]" % (64 + k, 62 - k), w[64 + k], F32(sign * w[62 - k]))
    expect("window maximum at 63", int(np.argmax(w)), 63)
    expect("window W[127]", w[127], F32(0.0))

    c, s = modulation_matrices()
    expect("C(0,3)", c[0, 3], F32(0.98078531))
    expect("S(0,3)", s[0, 3], F32(-0.195090309))
    expect("C(1,0)", c[1, 0], F32(-0.707106829))
    small_c = np.array([[F32(math.cos((2 * i + 1) * (j - 4) * math.pi / 16)) for j in range(4)]
                        for i in range(8)])
    expect("entries with j < 4 that differ from the small angle",
           int(np.count_nonzero(c[:, :4] != small_c)), 17)
    for i in range(8):
        expect("C(%d,4), S(%d,4)" % (i, i), (c[i, 4], s[i, 4]), (F32(1.0), F32(0.0)))

    expect("envelope window", [float(v) for v in ENVELOPE_WINDOW],
           [0.0, 0.18825510144233704, 0.6112604737281799, 0.9504844546318054,
            0.9504844546318054, 0.6112604737281799, 0.18825510144233704, 0.0])
    expect("C1", QUANT_C1, 0.02321995422244072)
    expect("C2", QUANT_C2, 0.023219954648526078)

    state = WhiteningState()
    whiten(np.array([0.5], F32), state)
    expect("R[0] after one sample", state.r[0], F32(0.000875000027))
    expect("R[1..40] after one sample", int(np.count_nonzero(state.r[1:])), 0)
    rng = np.random.RandomState(5)
    x = rng.uniform(-0.5, 0.5, 20001).astype(F32)
    y = whiten(x)
    expect("first whitened sample", y[0], x[0])
    expect("whitened element N-1", y[-1], F32(0.0))
    expect("whitened zeros", int(np.count_nonzero(whiten(np.zeros(25000, F32)))), 0)

    expect("frames of 134 samples", subband_energy(np.ones(134, F32)).shape, (8, 0))
    expect("frames of 135 samples", subband_energy(np.ones(135, F32)).shape, (8, 1))
    expect("frames of 11025 samples", subband_energy(np.ones(11025, F32)).shape, (8, 1362))
    t = np.arange(11025)
    for band in range(8):
        tone = np.sin(2 * math.pi * (2 * band + 1) * 11025 / 32 * t / 11025).astype(F32)
        e = subband_energy(tone)[:, 200:1000].astype(np.float64)
        others = np.delete(e, band, axis=0)
        if not (others.max(axis=1) < e[band].min() * 1e-6).all():
            failures.append("tone at the centre of band %d leaks into other bands" % band)

    for frames, want in [(0, 0), (7, 0), (8, 1), (100, 12), (200, 25), (350, 44),
                         (65535, 8270)]:
        expect("delta %d" % frames, quantized_time_for_frame_delta(frames), want)
    for frames, offset, want in [(100, 0, 12), (0, 10, 434), (100, 10, 447), (100, -1, 0)]:
        expect("absolute %d at offset %d" % (frames, offset),
               quantized_time_for_frame_absolute(frames, offset), want)

    expect("hash 19 00 2c 00 05", murmur_hash2(bytes.fromhex("19002c0005"), HASH_SEED),
           0x235656A7)
    filler = [0xB2E4C, 0x104BB, 0xDD8BF, 0xFA86F, 0xACC02, 0xB85FE, 0x64B36, 0xC5928]
    for band in range(8):
        expect("filler hash of band %d" % band,
               murmur_hash2(bytes([0, 0, 0, 0, band]), HASH_SEED) & HASH_MASK, filler[band])

    example = [(c[0], c[1]) for c in fingerprint_codes([[], [0, 200, 600, 1000]] + [[]] * 6, 3)]
    want = ([(130, 0x30AEB), (130, 0xA972B), (130, 0x5ED42)] + [(130, 0x104BB)] * 3
            + [(155, 0xC5E9F)] + [(155, 0x104BB)] * 5)
    expect("worked example", example, want)
    five = fingerprint_codes([[0, 130, 300, 450, 600, 800]] + [[]] * 7, 0)
    expect("codes of 6 onsets", len(five), 24)
    expect("filler codes of 6 onsets", sum(1 for c in five if c[1] == filler[0]), 8)

    three = [(0x1, 0x12345), (0x2A, 0xFFFFF), (0x100, 0x0)]
    expect("code text", code_text(three), "000010002a0010012345fffff00000")
    expect("code text of a 6-digit time", code_text([(0x123456, 1), (2, 3), (4, 5)]),
           "1234560000200004000010000300005")
    text = code_string(three)
    expect("code string prefix", text[:2], "eJ")
    expect("code string round trip",
           zlib.decompress(base64.urlsafe_b64decode(text)).decode(), code_text(three))
    expect("fewer than 3 codes", code_string(three[:2]), "")

    for data, standard, url_safe in [
        ("", "", ""), ("61", "YQ==", "YQ=="), ("6162", "YWI=", "YWI="),
        ("616263", "YWJj", "YWJj"), ("61626364", "YWJjZA==", "YWJjZA=="),
        ("000000", "AAAA", "AAAA"), ("ff", "/w==", "_w=="), ("fbff", "+/8=", "-_8="),
        ("fbffbf", "+/+/", "-_-_"),
    ]:
        expect("base64 of %s" % data, base64_encode(bytes.fromhex(data), False), standard)
        expect("url-safe base64 of %s" % data, base64_encode(bytes.fromhex(data), True), url_safe)
    blob = bytes(rng.randint(0, 256, 1000, dtype=np.uint8))
    expect("url-safe base64 of random bytes", base64_encode(blob, True),
           base64.urlsafe_b64encode(blob).decode())

    # zlib.compress at level 6 against the single-call stream of the C++ side.
    texts = [code_text(three).encode(), code_text(five).encode(),
             code_text([(int(t), int(h), 0, 0) for t, h in
                        zip(np.sort(rng.randint(0, 3000, 4000)),
                            rng.randint(0, 1 << 20, 4000))]).encode()]
    for i, data in enumerate(texts):
        expect("zlib stream %d" % i, zlib.compress(data, 6), deflate_single_call(data))
    return failures


# ---------------------------------------------------------------------------------------
# Comparison with the C++ tool.


def tool_commands(tool, chunks):
    """The command lines (without file and offset) that run the C++ tool: on the whole
    buffer, or once per PIECES through the incremental pipeline."""
    tool = os.path.abspath(tool)
    return [[tool, "--chunks=" + pieces] for pieces in chunks] if chunks else [[tool]]


def run_cpp(command, samples, offset, workdir, name):
    """Runs codegen_raw on a float32 file; returns (code count, code string)."""
    tool = " ".join(command)
    path = os.path.join(workdir, name + ".f32")
    np.asarray(samples, dtype="<f4").tofile(path)
    try:
        proc = subprocess.run(command + [path, str(offset)], capture_output=True, text=True)
    finally:
        os.remove(path)
    if proc.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s"
                           % (tool, proc.returncode, proc.stderr.strip()))
    lines = proc.stdout.split("\n")
    if len(lines) < 2:
        raise RuntimeError("unexpected output of %s: %r" % (tool, proc.stdout))
    return int(lines[0]), lines[1]


def decode_code_text(text):
    """The code text inside a code string, or None if it does not decode."""
    try:
        return zlib.decompress(base64.urlsafe_b64decode(text)).decode("ascii")
    except Exception:
        return None


def split_code_text(text, count):
    """(time, hash) pairs of a code text of 5-digit fields, or None if it is not one."""
    if count <= 0 or len(text) != 10 * count:
        return None
    fields = [int(text[i : i + 5], 16) for i in range(0, len(text), 5)]
    return list(zip(fields[:count], fields[count:]))


def describe_difference(model, cpp_count, cpp_string):
    """Says where the C++ result first leaves the model's, and which stage that points to."""
    notes = []
    if cpp_count != model.code_count:
        notes.append("code count: C++ %d, model %d (model onsets per band %s) -> onset "
                     "detection or an earlier stage differs"
                     % (cpp_count, model.code_count, [len(t) for t in model.onsets]))
    if cpp_string == model.code_string:
        return "; ".join(notes)
    if not cpp_string or not model.code_string:
        notes.append("code string empty on one side only (C++ %d characters, model %d)"
                     % (len(cpp_string), len(model.code_string)))
        return "; ".join(notes)
    cpp_text = decode_code_text(cpp_string)
    if cpp_text is None:
        notes.append("the C++ code string is not URL-safe base64 of a zlib stream -> "
                     "compression or base64 differs")
        return "; ".join(notes)
    model_text = code_text(model.codes)
    if cpp_text == model_text:
        notes.append("code texts are equal, code strings differ -> compression or base64 "
                     "differs")
        return "; ".join(notes)
    cpp_codes = split_code_text(cpp_text, cpp_count)
    if cpp_codes is None or any(c[0] >= (1 << 20) for c in model.codes):
        pos = next((i for i, (a, b) in enumerate(zip(cpp_text, model_text)) if a != b),
                   min(len(cpp_text), len(model_text)))
        notes.append("code text differs at character %d (C++ length %d, model length %d)"
                     % (pos, len(cpp_text), len(model_text)))
        return "; ".join(notes)
    index = next((i for i, (c, m) in enumerate(zip(cpp_codes, model.codes)) if c != m[:2]),
                 min(len(cpp_codes), len(model.codes)))
    if index >= len(model.codes):
        notes.append("the C++ has %d codes more after the model's last"
                     % (len(cpp_codes) - index))
        return "; ".join(notes)
    t, h, band, onset = model.codes[index]
    where = ("model code %d: band %d, onset %d at frame %d, time %d, hash 0x%05x"
             % (index, band, onset, model.onsets[band][onset], t, h))
    if index >= len(cpp_codes):
        notes.append("the C++ codes end at code %d (%s)" % (index, where))
    else:
        ct, ch = cpp_codes[index]
        stage = ("onset times or time quantization" if ct != t and ch == h else
                 "onset intervals or hashing" if ct == t else "onset detection")
        notes.append("first differing code %d: C++ (time %d, hash 0x%05x), %s -> %s"
                     % (index, ct, ch, where, stage))
    return "; ".join(notes)


# ---------------------------------------------------------------------------------------
# Generated test signals (deterministic).

RATE = 11025


def seconds(s):
    return int(round(s * RATE))


def to_pcm16(v):
    """Rounds to 16-bit PCM values and scales by 2^-15, as decoded audio is."""
    q = np.clip(np.round(np.asarray(v, np.float64) * 32768.0), -32768, 32767)
    return q.astype(F32) * F32(2.0**-15)


def noise(n, seed, amplitude=0.3):
    rng = np.random.RandomState(seed)
    return (rng.standard_normal(n) * amplitude).astype(F32)


def music(n, seed):
    """Decaying harmonic notes starting at random onsets, with a little noise (float64)."""
    rng = np.random.RandomState(seed)
    out = np.zeros(n, np.float64)
    pos = 0
    while pos < n:
        f0 = 440.0 * 2.0 ** (rng.randint(-24, 20) / 12.0)
        length = min(n - pos, seconds(rng.uniform(0.4, 2.0)))
        t = np.arange(length) / RATE
        decay = np.exp(-t * rng.uniform(1.5, 6.0))
        tone = np.zeros(length)
        for h in range(1, 7):
            if f0 * h < RATE / 2:
                tone += np.sin(2 * math.pi * f0 * h * t + rng.uniform(0, 6.28)) / h
        out[pos : pos + length] += tone * decay * rng.uniform(0.2, 1.0)
        pos += seconds(rng.uniform(0.12, 0.7))
    out += rng.standard_normal(n) * 0.005
    return out / (np.abs(out).max() + 1e-9) * 0.7


def tones(n, seed):
    """Steady sines plus gated tones switching on and off (float64)."""
    rng = np.random.RandomState(seed)
    t = np.arange(n) / RATE
    out = 0.2 * np.sin(2 * math.pi * 440.0 * t) + 0.1 * np.sin(2 * math.pi * 1378.125 * t)
    for _ in range(6):
        f = rng.uniform(100, 5000)
        period = rng.uniform(0.3, 1.5)
        gate = (np.floor(t / period) % 2 == 0).astype(np.float64)
        out += 0.1 * gate * np.sin(2 * math.pi * f * t)
    return out


def clipped_music():
    return to_pcm16(np.clip(music(seconds(10), 5) * 6.0, -1.0, 32767.0 / 32768.0))


def music_with_silence():
    v = music(seconds(20), 8)
    v[seconds(6) : seconds(14)] = 0.0
    return to_pcm16(v)


def music_with_loud_part():
    v = to_pcm16(music(seconds(8), 10))
    return np.concatenate([v, noise(seconds(2), 11, 1e17), v])


def music_around_long_silence():
    """Music, 720 whitening blocks of exact zeros, music. Through the silence the
    autocorrelation decays into subnormal numbers (R[0] stalls at 4 * 2^-149, since an
    eighth of it then rounds to 0), and the onset threshold decays to 0."""
    return np.concatenate([to_pcm16(music(seconds(3), 13)), np.zeros(720 * BLOCK, F32),
                           to_pcm16(music(seconds(5), 14))])


# (name, signal maker, start offset) of the plain comparison cases.
PLAIN_CASES = [
    ("noise 5 s", lambda: noise(seconds(5), 1), 0),
    ("music 30 s, 16-bit", lambda: to_pcm16(music(seconds(30), 2)), 0),
    ("music 17.3 s, float", lambda: music(seconds(17.3), 3).astype(F32), 7),
    ("tones 5 s", lambda: to_pcm16(tones(seconds(5), 4)), -3),
    ("clipped music 10 s", clipped_music, 100000),
    ("quiet music 12 s, 16-bit", lambda: to_pcm16(music(seconds(12), 6) * 0.002), 30000),
    ("very quiet music 6 s", lambda: (music(seconds(6), 7) * 1e-7).astype(F32), 0),
    ("music, 8 s silence inside", music_with_silence, 7),
    ("overflowing noise 3 s", lambda: noise(seconds(3), 9, 1e18), 0),
    ("music, overflowing middle", music_with_loud_part, 0),
    ("music, 653 s silence inside", music_around_long_silence, 2),
] + [
    ("music %d samples" % n, (lambda n=n: to_pcm16(music(n, 20 + n % 97))), 0)
    for n in (10001, 19999, 20000, 20001, 30041, 59999, 60000, 60001)
] + [
    ("noise %d samples" % n, (lambda n=n: noise(n, 12)), 0) for n in (0, 1, 100, 135, 4000)
]

def notched_music(n, seed, band):
    """Music over a noise floor with one band's frequencies removed (float64). The
    whitening lifts the empty band, which spreads the knife edges over the bands."""
    v = music(n, seed) * 0.5 + np.random.RandomState(seed).standard_normal(n) * 0.05
    spectrum = np.fft.rfft(v)
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    width = RATE / 16.0
    spectrum[(f > band * width - 50.0) & (f < (band + 1) * width + 50.0)] = 0.0
    return np.fft.irfft(spectrum, n)


# (seconds of music, music seed, impulse position) of the knife-edge cases; case i has
# band i removed. Positions near 10000 and 20000 put the silent stretch across a
# whitening block boundary.
KNIFE_EDGE_CASES = [
    (3.0, 500, 15000), (3.0, 501, 10020), (3.5, 502, 20000), (3.0, 503, 25000),
    (4.0, 504, 31000), (3.0, 505, 12345), (3.0, 506, 19990), (4.0, 507, 35000),
]


def knife_edge_pair(base, position, offset=0, top=2.0):
    """Two signals, one float32 step apart, on either side of a change of the codes.

    On ordinary signals the codes hardly ever depend on the last bit of any intermediate
    value, so agreement there says little about exact rounding. Here an impulse sits
    inside 81 samples of silence, so that it adds exactly nothing to the autocorrelation
    lags 1 to 40 and changes the whitened signal only locally; its height is bisected down
    to one float32 step at which the codes change. At that point an onset decision is
    balanced on the last bits of the energies, envelope and threshold, and a single
    differently rounded operation anywhere in the chain is likely to tip it.
    Returns None if the impulse does not change the codes at all.
    """
    x = np.array(base, dtype=F32)
    x[position - ORDER : position + ORDER + 1] = 0

    def with_impulse(v):
        y = x.copy()
        y[position] = F32(v)
        return y

    reference = codegen(with_impulse(0.0), offset).code_string
    if codegen(with_impulse(top), offset).code_string == reference:
        return None
    lo, hi = 0.0, top
    while True:
        a, b = F32(lo), F32(hi)
        if a == b or np.nextafter(a, b) == b:
            return with_impulse(lo), with_impulse(hi)
        mid = 0.5 * (lo + hi)
        if codegen(with_impulse(mid), offset).code_string == reference:
            lo = mid
        else:
            hi = mid


OFFSET_SWEEP_SECONDS = 10.0
OFFSET_SWEEP_SEED = 40


def rounding_sensitive_offsets(frames, limit=49000, count=3):
    """Offsets at which rounding u to nearest instead of down changes an onset's time.

    Such a change needs v within about 0.001 of a whole number, so ordinary offsets almost
    never show it; these offsets are found by trying every offset for every onset frame.
    """
    f = np.asarray(sorted(frames), np.float64) / FRAMES_PER_SECOND
    found = []
    for first in range(0, limit, 5000):
        offsets = np.arange(first, min(first + 5000, limit), dtype=np.float64)[:, None]
        u = (offsets + f[None, :]) * 1000.0 / QUANT_C1
        down = np.trunc(np.floor(u) * QUANT_C2 / 23.0)
        near = np.trunc(np.rint(u) * QUANT_C2 / 23.0)
        rows = np.nonzero((down != near).any(axis=1))[0]
        found += [int(first + r) for r in rows]
        if len(found) >= count:
            break
    return found[:count]


def against_commands(model, commands, samples, offset, workdir, name):
    """Runs every command on the samples; returns (ok, message): the code count when all
    agree with the model, else where the first that differs leaves it."""
    for command in commands:
        cpp_count, cpp_string = run_cpp(command, samples, offset, workdir, name)
        if cpp_count != model.code_count or cpp_string != model.code_string:
            message = describe_difference(model, cpp_count, cpp_string)
            if len(command) > 1:
                message = "with %s: %s" % (" ".join(command[1:]), message)
            return False, message
    return True, "%d codes" % model.code_count


def offset_sweep(commands, workdir):
    """One signal at many start offsets: near 0, around where the rounded step count
    passes 2^31 (about 49865 s), far in, at the latest offset taken (98778170 s) and where
    rounding to nearest matters; returns report lines."""
    samples = to_pcm16(music(seconds(OFFSET_SWEEP_SECONDS), OFFSET_SWEEP_SEED))
    with np.errstate(all="ignore"):
        onsets = adaptive_onsets(subband_energy(whiten(samples)))
    # Only onsets followed by two more in their band carry codes.
    sensitive = rounding_sensitive_offsets({f for band in onsets for f in band[:-2]})
    offsets = list(range(-3, 4)) + [17, 1000, 24000, 49862, 49863, 49864, 49865, 49866, 1000000,
                                    98778170] + sensitive
    lines = []
    for offset in offsets:
        codes = fingerprint_codes(onsets, offset)
        model = ModelResult(codes, code_string(codes), onsets)
        ok, message = against_commands(model, commands, samples, offset, workdir,
                                       "sweep%d" % offset)
        lines.append((ok, "offset sweep%s, offset %-6d: %s"
                      % (" (rounding-sensitive)" if offset in sensitive else "", offset,
                         message)))
    if not sensitive:
        lines.append((False, "offset sweep: no rounding-sensitive offset found"))
    return lines


def compare(commands, samples, offset, workdir, name):
    """Fingerprints with the model and the C++ tool; returns (ok, message)."""
    return against_commands(codegen(samples, offset), commands, samples, offset, workdir, name)


def run_job(job):
    """One comparison job (run in a worker process); returns its report lines and failures."""
    kind, index, tool, workdir = job[0], job[1], job[2], job[3]
    lines, bad = [], 0
    started = time.time()
    try:
        if kind == "sweep":
            lines = offset_sweep(tool, workdir)
            bad = sum(1 for ok, _ in lines if not ok)
        elif kind == "plain":
            name, make, offset = PLAIN_CASES[index]
            samples = make()
            ok, message = compare(tool, samples, offset, workdir, "plain%d" % index)
            lines.append((ok, "%-27s offset %-6d %7d samples: %s"
                          % (name, offset, len(samples), message)))
            bad += 0 if ok else 1
        else:
            length, seed, position = KNIFE_EDGE_CASES[index]
            base = notched_music(seconds(length), seed, index % BANDS)
            pair = None
            for attempt in range(4):
                pair = knife_edge_pair(base, position + 777 * attempt)
                if pair is not None:
                    position += 777 * attempt
                    break
            if pair is None:
                lines.append((False, "knife edge %d: no impulse height changes the codes; "
                              "cannot build the case" % index))
                return lines, 1
            for side, samples in zip(("below", "above"), pair):
                ok, message = compare(tool, samples, 0, workdir, "edge%d%s" % (index, side))
                if not ok:
                    message += (" (a knife-edge case: if only such cases fail, some float "
                                "operation of the C++ rounds differently from the model)")
                lines.append((ok, "knife edge, impulse %-7s at %-5d %7d samples: %s"
                              % (side, position, len(samples), message)))
                bad += 0 if ok else 1
    except RuntimeError as error:
        lines.append((False, "%s case %d: %s" % (kind, index, error)))
        bad += 1
    lines = [(ok, text + " [%.1f s]" % (time.time() - started)) for ok, text in lines]
    return lines, bad


def check(tool, chunks):
    """Self test, then every plain and knife-edge case against the C++ tool."""
    import multiprocessing

    failures = selftest()
    for f in failures:
        print("model self test: " + f)
    if failures:
        print("FAILED: the reference model does not reproduce the known values")
        return 1
    print("model self test passed")
    tool = tool_commands(tool, chunks)
    bad = 0
    with tempfile.TemporaryDirectory(prefix="quorvel-reference-") as workdir:
        jobs = [("edge", i, tool, workdir) for i in range(len(KNIFE_EDGE_CASES))]
        jobs += [("sweep", 0, tool, workdir)]
        jobs += [("plain", i, tool, workdir) for i in range(len(PLAIN_CASES))]
        with multiprocessing.Pool(min(4, os.cpu_count() or 1)) as pool:
            for lines, failed in pool.imap(run_job, jobs):
                for ok, text in lines:
                    print("%-4s %s" % ("ok" if ok else "FAIL", text))
                sys.stdout.flush()
                bad += failed
    if bad:
        print("FAILED: %d case(s) differ between the C++ pipeline and the reference model"
              % bad)
        return 1
    print("all cases agree")
    return 0


def fingerprint_raw(path, offset, tool, chunks):
    """Model (and optionally C++) code string of a raw s16le 11025 Hz mono file."""
    pcm = np.fromfile(path, dtype="<i2")
    samples = pcm.astype(F32) * F32(2.0**-15)
    started = time.time()
    model = codegen(samples, offset)
    print("model: %d samples, %d codes, %.1f s"
          % (len(samples), model.code_count, time.time() - started))
    print(model.code_count)
    print(model.code_string)
    if not tool:
        return 0
    with tempfile.TemporaryDirectory(prefix="quorvel-reference-") as workdir:
        ok, message = against_commands(model, tool_commands(tool, chunks), samples, offset,
                                       workdir, "raw")
    if ok:
        print("the C++ agrees (%s)" % message)
        return 0
    print("DIFFERENT: " + message)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", metavar="CODEGEN_RAW",
                      help="compare the generated signals with the C++ tool")
    mode.add_argument("--raw", metavar="FILE", help="fingerprint a raw s16le 11025 Hz mono file")
    mode.add_argument("--selftest", action="store_true",
                      help="check the model against the known values of the format")
    parser.add_argument("--offset", type=int, default=0, help="start offset in seconds (--raw)")
    parser.add_argument("--cpp", metavar="CODEGEN_RAW", help="also run the C++ tool (--raw)")
    parser.add_argument("--chunks", metavar="PIECES", action="append", default=[],
                        help="feed the C++ tool's incremental pipeline in pieces (repeatable)")
    args = parser.parse_args()
    if args.check:
        return check(args.check, args.chunks)
    if args.raw:
        return fingerprint_raw(args.raw, args.offset, args.cpp, args.chunks)
    failures = selftest()
    for f in failures:
        print(f)
    print("self test %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
