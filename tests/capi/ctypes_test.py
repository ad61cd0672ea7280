"""The C interface of libquorvel-jni.so called from python through ctypes: fingerprints
against the C++ pipeline (the build's codegen_raw), the decoding of code strings, the
versions and the errors.

Usage: ctypes_test.py --library LIB --codegen-raw EXE --version VERSION [unittest options]
"""

import argparse
import array
import base64
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

import test_audio

OPTIONS = None
LIB = None

OK, INVALID_ARGUMENT, INPUT_REFUSED, BAD_CODE_STRING = 0, 1, 2, 3
MAX_SAMPLES = 66977792


class Code(ctypes.Structure):
    _fields_ = [("quantized_time", ctypes.c_uint), ("hash_code", ctypes.c_uint)]


def load(path):
    lib = ctypes.CDLL(path)
    out = ctypes.POINTER(ctypes.c_void_p)
    signatures = {
        "quorvel_status_string": (ctypes.c_char_p, [ctypes.c_int]),
        "quorvel_error_status": (ctypes.c_int, [ctypes.c_void_p]),
        "quorvel_error_message": (ctypes.c_char_p, [ctypes.c_void_p]),
        "quorvel_error_free": (None, [ctypes.c_void_p]),
        "quorvel_version": (ctypes.c_char_p, []),
        "quorvel_algorithm_version": (ctypes.c_double, []),
        "quorvel_fingerprint_float": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t,
                                                     ctypes.c_int, out, out]),
        "quorvel_fingerprint_pcm16": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t,
                                                     ctypes.c_int, out, out]),
        "quorvel_fingerprint_code_string": (ctypes.c_char_p, [ctypes.c_void_p]),
        "quorvel_fingerprint_code_count": (ctypes.c_size_t, [ctypes.c_void_p]),
        "quorvel_fingerprint_free": (None, [ctypes.c_void_p]),
        "quorvel_decode_code_string": (ctypes.c_int, [ctypes.c_char_p, out, out]),
        "quorvel_codes_count": (ctypes.c_size_t, [ctypes.c_void_p]),
        "quorvel_codes_data": (ctypes.POINTER(Code), [ctypes.c_void_p]),
        "quorvel_codes_free": (None, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


class Failed(Exception):
    def __init__(self, status, message):
        super().__init__("%d: %s" % (status, message))
        self.status = status
        self.message = message


def take_error(status, error):
    """Checks the error object of a failed call, releases it and raises Failed."""
    if not error.value:
        raise AssertionError("status %d without an error object" % status)
    message = LIB.quorvel_error_message(error).decode()
    if LIB.quorvel_error_status(error) != status:
        raise AssertionError("error object says %d, call returned %d"
                             % (LIB.quorvel_error_status(error), status))
    LIB.quorvel_error_free(error)
    raise Failed(status, message)


def fingerprint(function, samples, count, offset):
    """(code count, code string) through quorvel_fingerprint_float or _pcm16."""
    result, error = ctypes.c_void_p(), ctypes.c_void_p()
    status = function(samples, count, offset, ctypes.byref(result), ctypes.byref(error))
    if status != OK:
        if result.value:
            raise AssertionError("a result object with a failure")
        take_error(status, error)
    if error.value:
        raise AssertionError("an error object with success")
    try:
        return (LIB.quorvel_fingerprint_code_count(result),
                LIB.quorvel_fingerprint_code_string(result).decode())
    finally:
        LIB.quorvel_fingerprint_free(result)


def fingerprint_floats(values, offset=0):
    buffer = array.array("f", values)
    address, count = buffer.buffer_info()
    return fingerprint(LIB.quorvel_fingerprint_float, address, count, offset)


def fingerprint_pcm(pcm, offset=0):
    address, count = pcm.buffer_info()
    return fingerprint(LIB.quorvel_fingerprint_pcm16, address, count, offset)


def decode(code_string):
    """The codes of a code string (bytes or text) as (time, hash) pairs."""
    if isinstance(code_string, str):
        code_string = code_string.encode()
    result, error = ctypes.c_void_p(), ctypes.c_void_p()
    status = LIB.quorvel_decode_code_string(code_string, ctypes.byref(result),
                                            ctypes.byref(error))
    if status != OK:
        if result.value:
            raise AssertionError("a result object with a failure")
        take_error(status, error)
    try:
        count = LIB.quorvel_codes_count(result)
        data = LIB.quorvel_codes_data(result)
        if count == 0:
            if data:
                raise AssertionError("data for no codes")
            return []
        return [(data[i].quantized_time, data[i].hash_code) for i in range(count)]
    finally:
        LIB.quorvel_codes_free(result)


def code_string_of_text(text):
    """What the library writes for a code text: URL-safe base64 of its zlib stream."""
    return base64.urlsafe_b64encode(zlib.compress(text.encode())).decode()


def codes_of_code_string(code_string):
    """An independent reading of a code string with 5-digit fields."""
    text = zlib.decompress(base64.urlsafe_b64decode(code_string)).decode()
    count = len(text) // 10
    return [(int(text[5 * i:5 * i + 5], 16), int(text[5 * (count + i):5 * (count + i) + 5], 16))
            for i in range(count)]


def codegen_raw(floats, offset):
    """(code count, code string) of the C++ pipeline for the same floats."""
    with tempfile.NamedTemporaryFile(suffix=".f32") as file:
        floats.tofile(file)
        file.flush()
        output = subprocess.run([OPTIONS.codegen_raw, file.name, str(offset)], check=True,
                                capture_output=True, text=True).stdout.split("\n")
    return int(output[0]), output[1]


class ReservedAddresses:
    """A read-only anonymous mapping of size bytes that reserves no memory (pages that
    are never touched cost nothing), for buffers longer than the library accepts."""

    def __init__(self, size):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        prot_read, map_private, map_anonymous, map_noreserve = 0x1, 0x02, 0x20, 0x4000
        self.libc, self.size = libc, size
        self.address = libc.mmap(None, size, prot_read,
                                 map_private | map_anonymous | map_noreserve, -1, 0)
        if self.address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap of %d bytes" % size)

    def __enter__(self):
        return self.address

    def __exit__(self, *exc):
        self.libc.munmap(self.address, self.size)


class FingerprintTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pcm = test_audio.tone_bursts(12.0)
        cls.floats = test_audio.as_floats(cls.pcm)

    def test_float_and_pcm16_give_the_cpp_result(self):
        for offset in (0, 5):
            expected = codegen_raw(self.floats, offset)
            self.assertGreater(expected[0], 100)
            self.assertEqual(fingerprint_floats(self.floats, offset), expected)
            self.assertEqual(fingerprint_pcm(self.pcm, offset), expected)

    def test_pcm16_extremes_scale_exactly(self):
        # Full-scale square waves hit -32768 and 32767; v / 32768 must be exact.
        pcm = array.array("h", ([32767] * 20 + [-32768] * 20) * 3000)
        floats = test_audio.as_floats(pcm)
        self.assertEqual(fingerprint_pcm(pcm, 2), codegen_raw(floats, 2))

    def test_few_samples_give_no_codes(self):
        self.assertEqual(fingerprint_floats([0.25] * 100), (0, ""))
        result, error = ctypes.c_void_p(), ctypes.c_void_p()
        status = LIB.quorvel_fingerprint_float(None, 0, 0, ctypes.byref(result),
                                               ctypes.byref(error))
        self.assertEqual((status, error.value), (OK, None))
        self.assertEqual(LIB.quorvel_fingerprint_code_count(result), 0)
        self.assertEqual(LIB.quorvel_fingerprint_code_string(result), b"")
        LIB.quorvel_fingerprint_free(result)

    def test_concurrent_calls_give_the_same_result(self):
        expected = fingerprint_pcm(self.pcm, 1)
        results = []

        def work():
            results.append(fingerprint_pcm(self.pcm, 1))

        threads = [threading.Thread(target=work) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [expected] * 6)

    def test_too_many_samples(self):
        for function, width in ((LIB.quorvel_fingerprint_float, 4),
                                (LIB.quorvel_fingerprint_pcm16, 2)):
            # One sample above the limit, and a count that a 32-bit conversion would
            # turn into 5.
            for count in (MAX_SAMPLES + 1, 2**32 + 5):
                with self.subTest(function=function.__name__, count=count):
                    with ReservedAddresses(count * width) as address:
                        with self.assertRaises(Failed) as caught:
                            fingerprint(function, address, count, 0)
                    self.assertEqual(caught.exception.status, INPUT_REFUSED)
                    self.assertEqual(caught.exception.message, "File was too big")

    def test_non_finite_samples(self):
        for bad in (float("nan"), float("inf"), float("-inf")):
            with self.assertRaises(Failed) as caught:
                fingerprint_floats([0.5] * 500 + [bad] + [0.5] * 500)
            self.assertEqual(caught.exception.status, INPUT_REFUSED)
            self.assertEqual(caught.exception.message, "Samples must be finite numbers")


class DecodeTest(unittest.TestCase):
    def test_round_trip_of_a_fingerprint(self):
        pcm = test_audio.tone_bursts(6.0, seed=99)
        count, code_string = fingerprint_pcm(pcm, 3)
        codes = decode(code_string)
        self.assertEqual(len(codes), count)
        self.assertEqual(codes, codes_of_code_string(code_string))
        # The offset of 3 s is about 129 time units; every hash has 20 bits.
        self.assertGreaterEqual(min(time for time, _ in codes), 129)
        self.assertTrue(all(hash_code < 2**20 for _, hash_code in codes))

    def test_wide_times_of_a_late_excerpt(self):
        # 30000 s into a recording every time is above 2^20 units and written with 6
        # digits: knowing the count, an independent reading splits the text.
        pcm = test_audio.tone_bursts(6.0, seed=99)
        count, code_string = fingerprint_pcm(pcm, 30000)
        text = zlib.decompress(base64.urlsafe_b64decode(code_string)).decode()
        self.assertEqual(len(text), 11 * count)
        expected = [(int(text[6 * i:6 * i + 6], 16),
                     int(text[6 * count + 5 * i:6 * count + 5 * i + 5], 16))
                    for i in range(count)]
        codes = decode(code_string)
        self.assertEqual(codes, expected)
        self.assertTrue(all(time >= 2**20 for time, _ in codes))
        # The hashes do not depend on the offset.
        _, early = fingerprint_pcm(pcm, 3)
        self.assertEqual([h for _, h in codes], [h for _, h in decode(early)])

    def test_known_code_text(self):
        code_string = code_string_of_text("000010002a0010012345fffff00000")
        self.assertTrue(code_string.startswith("eJ"))
        self.assertEqual(decode(code_string), [(0x1, 0x12345), (0x2a, 0xfffff), (0x100, 0x0)])

    def test_empty_code_string_gives_no_codes(self):
        self.assertEqual(decode(""), [])

    def test_bad_code_strings(self):
        # The reasons are those of the code string reader that the matcher and the quorvel
        # program share, after "Bad code string: ".
        good = code_string_of_text("000010002a0010012345fffff00000")
        stream = zlib.compress(b"000010002a0010012345fffff00000")
        cases = {
            "character outside the alphabet": ("eJ*z" + good[4:], "bad base64: character 2 "),
            "standard alphabet": (base64.b64encode(b"\xfb\xff\xbf").decode(),
                                  "bad base64: character 0 is not in the URL-safe alphabet"),
            "length not a multiple of 4": (good[:-1], "bad base64: length "),
            "padding in the middle": (good[:4] + "=" + good[5:],
                                      "bad base64: character 4 is padding before the end"),
            "only padding": ("====", "bad base64: character 0 is padding"),
            "not zlib": (base64.urlsafe_b64encode(b"hello, world").decode(),
                         "bad zlib: stream is corrupt"),
            "zlib stream cut short": (base64.urlsafe_b64encode(stream[:-3]).decode(),
                                      "bad zlib: stream is truncated"),
            "bytes after the stream": (base64.urlsafe_b64encode(stream + b"x").decode(),
                                       "bad zlib: bytes after the end of the stream"),
            "text beyond the bound": (code_string_of_text("0" * (10203648 + 1)),
                                      "too long: the code text exceeds 10203648 bytes"),
            "upper-case hexadecimal": (code_string_of_text("000010002A0010012345FFFFF00000"),
                                       "bad hex: character 9 "),
            "not hexadecimal": (code_string_of_text("00001000g20010012345fffff00000"),
                                "bad hex: character 8 "),
            "not 10 digits per code": (code_string_of_text("000010002a0010012345fffff0000"),
                                       "count mismatch: the 29 digits are not 10 per code"),
        }
        for why, (text, reason) in cases.items():
            with self.subTest(why):
                with self.assertRaises(Failed) as caught:
                    decode(text)
                self.assertEqual(caught.exception.status, BAD_CODE_STRING)
                self.assertTrue(caught.exception.message.startswith("Bad code string: " + reason),
                                caught.exception.message)
        # The longest text of 5-digit fields within the bound still reads.
        self.assertEqual(len(decode(code_string_of_text("0" * 10203640))), 1020364)


class ArgumentTest(unittest.TestCase):
    def test_null_pointers(self):
        samples = array.array("f", [0.0] * 10)
        address = samples.buffer_info()[0]
        result, error = ctypes.c_void_p(), ctypes.c_void_p()
        calls = {
            "float samples": lambda: LIB.quorvel_fingerprint_float(
                None, 10, 0, ctypes.byref(result), ctypes.byref(error)),
            "pcm16 samples": lambda: LIB.quorvel_fingerprint_pcm16(
                None, 10, 0, ctypes.byref(result), ctypes.byref(error)),
            "float result": lambda: LIB.quorvel_fingerprint_float(
                address, 10, 0, None, ctypes.byref(error)),
            "pcm16 result": lambda: LIB.quorvel_fingerprint_pcm16(
                address, 10, 0, None, ctypes.byref(error)),
            "code string": lambda: LIB.quorvel_decode_code_string(
                None, ctypes.byref(result), ctypes.byref(error)),
            "codes": lambda: LIB.quorvel_decode_code_string(b"", None, ctypes.byref(error)),
        }
        for what, call in calls.items():
            with self.subTest(what):
                result.value = 1234  # must be cleared
                status = call()
                self.assertEqual(status, INVALID_ARGUMENT)
                if what not in ("float result", "pcm16 result", "codes"):
                    self.assertIsNone(result.value)
                with self.assertRaises(Failed) as caught:
                    take_error(status, error)
                self.assertIn("must not be NULL", caught.exception.message)

    def test_no_error_object_asked_for(self):
        result = ctypes.c_void_p(1234)
        self.assertEqual(LIB.quorvel_decode_code_string(b"@@@@", ctypes.byref(result), None),
                         BAD_CODE_STRING)
        self.assertIsNone(result.value)

    def test_accessors_and_free_accept_null(self):
        self.assertIsNone(LIB.quorvel_fingerprint_code_string(None))
        self.assertEqual(LIB.quorvel_fingerprint_code_count(None), 0)
        self.assertEqual(LIB.quorvel_codes_count(None), 0)
        self.assertFalse(LIB.quorvel_codes_data(None))
        self.assertEqual(LIB.quorvel_error_message(None), b"")
        LIB.quorvel_fingerprint_free(None)
        LIB.quorvel_codes_free(None)
        LIB.quorvel_error_free(None)

    def test_versions_and_status_names(self):
        self.assertEqual(LIB.quorvel_version().decode(), OPTIONS.version)
        self.assertEqual(LIB.quorvel_algorithm_version(), 4.12)
        self.assertEqual(LIB.quorvel_status_string(OK), b"ok")
        self.assertEqual(LIB.quorvel_status_string(BAD_CODE_STRING), b"bad code string")
        self.assertEqual(LIB.quorvel_status_string(99), b"unknown status")


def main():
    global OPTIONS, LIB
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--codegen-raw", required=True)
    parser.add_argument("--version", required=True)
    OPTIONS, rest = parser.parse_known_args()
    LIB = load(os.path.abspath(OPTIONS.library))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
