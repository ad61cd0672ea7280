"""A deterministic music-like test signal for the tests of the C interface: decaying
tone bursts of changing pitch over soft noise, as signed 16-bit samples at 11025 Hz."""

import array
import math

RATE = 11025


def tone_bursts(seconds, seed=12345):
    """array('h') of seconds of tone bursts; the same seed gives the same samples."""
    state = seed

    def uniform():
        nonlocal state
        state = (state * 1103515245 + 12345) % 2**31
        return state / 2**31

    count = int(seconds * RATE)
    signal = [0.0] * count
    start = 0
    while start < count:
        frequency = 110.0 * 2.0 ** (4.0 * uniform())
        amplitude = 0.15 + 0.35 * uniform()
        length = min(int(RATE * (0.15 + 0.3 * uniform())), count - start)
        step = 2.0 * math.pi * frequency / RATE
        decay = 1.0 / (0.06 * RATE)
        for i in range(length):
            signal[start + i] += amplitude * math.exp(-i * decay) * math.sin(i * step)
        start += int(RATE * (0.1 + 0.25 * uniform()))
    pcm = array.array("h")
    for value in signal:
        value = 32768.0 * (value + 0.01 * (uniform() - 0.5))
        pcm.append(max(-32768, min(32767, int(round(value)))))
    return pcm


def as_floats(pcm):
    """array('f') of the samples v / 32768 (exact in single precision)."""
    return array.array("f", (v / 32768.0 for v in pcm))
