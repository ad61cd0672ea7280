"""Installs the build into a temporary prefix, builds small consumer programs against the
installed copy out of the source tree, once through find_package and once through
pkg-config, runs them on a test signal and checks that they print exactly what the
build's own codegen_raw prints for the same samples. A program that includes the header
of the file job at its new and at its earlier place runs a job on a missing file and must
print its error record. With a Java launcher, a Java program also loads the installed
library by its Java name and fingerprints a file.

Usage: install_test.py --build BUILD --codegen-raw EXE [--sanitize FLAGS]
                       [--java JAVA --java-classes DIR]
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import test_audio

HERE = os.path.dirname(os.path.abspath(__file__))
OFFSET = "7"


def run(command, env=None, cwd=None):
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("FAILED (status %d): %s\n%s%s" % (result.returncode, shlex.join(command),
                                                   result.stdout, result.stderr))
    return result.stdout


def check(condition, message):
    if not condition:
        sys.exit("FAILED: " + message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--codegen-raw", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--java")
    parser.add_argument("--java-classes")
    options = parser.parse_args()
    flags = ["-fsanitize=" + options.sanitize] if options.sanitize else []

    work = tempfile.mkdtemp(prefix="quorvel-install-")
    try:
        prefix = os.path.join(work, "prefix")
        run([options.cmake, "--install", options.build, "--prefix", prefix])
        library = os.path.join(prefix, "lib", "libquorvel-jni.so")
        check(os.path.isfile(library) and not os.path.islink(library),
              "libquorvel-jni.so installed as a file")
        check(os.access(os.path.join(prefix, "bin", "quorvel-codegen"), os.X_OK),
              "quorvel-codegen installed")

        pcm = test_audio.tone_bursts(8.0)
        pcm_path = os.path.join(work, "signal.s16")
        float_path = os.path.join(work, "signal.f32")
        with open(pcm_path, "wb") as out:
            pcm.tofile(out)
        with open(float_path, "wb") as out:
            test_audio.as_floats(pcm).tofile(out)
        expected = run([options.codegen_raw, float_path, OFFSET])
        check(int(expected.split("\n")[0]) >= 100, "the signal gives codes: " + expected[:80])

        programs = {}
        # find_package, in a project of its own.
        consumer_build = os.path.join(work, "cmake-build")
        run([options.cmake, "-S", os.path.join(HERE, "consumer"), "-B", consumer_build,
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + options.cc,
             "-DCMAKE_CXX_COMPILER=" + options.cxx, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DCMAKE_C_FLAGS=" + " ".join(flags), "-DCMAKE_CXX_FLAGS=" + " ".join(flags)])
        run([options.cmake, "--build", consumer_build])
        for name in ("consumer", "consumer_stages"):
            programs["find_package " + name] = (os.path.join(consumer_build, name), None)
        job_programs = {"find_package consumer_job": (os.path.join(consumer_build, "consumer_job"),
                                                      None)}

        # pkg-config, with plain compiler commands.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
        check(run(["pkg-config", "--modversion", "quorvel"], env=env).strip() != "",
              "pkg-config knows quorvel")
        pc = shlex.split(run(["pkg-config", "--cflags", "--libs", "quorvel"], env=env))
        plain_c = os.path.join(work, "consumer-pc")
        plain_cxx = os.path.join(work, "consumer_stages-pc")
        run([options.cc, "-std=c89", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
             *flags, os.path.join(HERE, "consumer", "consumer.c"), "-o", plain_c, *pc])
        run([options.cxx, "-std=c++17", *flags,
             os.path.join(HERE, "consumer", "consumer_stages.cpp"), "-o", plain_cxx, *pc])
        plain_job = os.path.join(work, "consumer_job-pc")
        run([options.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", *flags,
             os.path.join(HERE, "consumer", "consumer_job.cpp"), "-o", plain_job, *pc])
        run_env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
        programs["pkg-config consumer"] = (plain_c, run_env)
        programs["pkg-config consumer_stages"] = (plain_cxx, run_env)
        job_programs["pkg-config consumer_job"] = (plain_job, run_env)

        for label, (program, program_env) in programs.items():
            output = run([program, pcm_path, OFFSET], env=program_env)
            check(output == expected, "%s printed\n%s\ninstead of\n%s" %
                  (label, output[:200], expected[:200]))
            print("%s: %s codes, same code string as codegen_raw" %
                  (label, expected.split("\n")[0]))

        missing = os.path.join(work, "missing \"file\".mp3")
        record = ('{"error":"could not decode", "tag":5, "metadata":{"filename":"%s"}}\n' %
                  missing.replace("\\", "\\\\").replace('"', '\\"'))
        for label, (program, program_env) in job_programs.items():
            output = run([program, missing, "5"], env=program_env)
            check(output == record, "%s printed\n%s\ninstead of\n%s" % (label, output, record))
            print("%s: the file job's error record, through both header places" % label)

        if options.java:
            run([options.java, "-Djava.library.path=" + os.path.join(prefix, "lib"),
                 "-cp", options.java_classes, "com.tarnwick.music.fingerprint.GenCodeTest",
                 "success"])
            print("Java: the installed library loads as quorvel-jni and fingerprints a file")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
