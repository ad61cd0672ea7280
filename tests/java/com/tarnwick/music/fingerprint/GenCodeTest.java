package com.tarnwick.music.fingerprint;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.Comparator;
import java.util.List;
import java.util.Queue;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/**
 * Runs Codegen.genCode in a real JVM, one named scenario per run:
 * {@code java -Djava.library.path=<dir> -cp <classes> com.tarnwick.music.fingerprint.GenCodeTest
 * <scenario>}. Exits with status 1 when a check fails.
 */
public final class GenCodeTest {
    private static final String REAL_DECODER_DIR = "/usr/bin";
    private static final int SAMPLE_RATE = 11025;
    private static final Pattern SUCCESS =
        Pattern.compile("\\{\"metadata\":\\{\"filename\":\"(.*)\", \"samples_decoded\":(\\d+),"
                + " \"given_duration\":(-?\\d+), \"start_offset\":(-?\\d+),"
                + " \"version\":4\\.12, \"codegen_time\":-?\\d+\\.\\d{6},"
                + " \"decode_time\":-?\\d+\\.\\d{6}\\}, \"code_count\":(\\d+),"
                + " \"code\":\"([A-Za-z0-9_=-]*)\", \"tag\":0\\}",
            Pattern.DOTALL);

    private static int failures = 0;
    private static Path work;

    private GenCodeTest() {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: GenCodeTest <scenario>");
            System.exit(2);
        }
        work = Files.createTempDirectory("quorvel-java-");
        try {
            switch (args[0]) {
                case "success":
                    success();
                    break;
                case "missing":
                    missing();
                    break;
                case "switch-decoder":
                    switchDecoder();
                    break;
                case "threads":
                    threads();
                    break;
                case "no-leak":
                    noLeak();
                    break;
                case "bad-arguments":
                    badArguments();
                    break;
                case "too-big":
                    tooBig();
                    break;
                case "too-big-child":
                    tooBigChild(args[0]);
                    break;
                case "names":
                    names();
                    break;
                case "stream-same":
                    streamSame();
                    break;
                case "stream-threads":
                    streamThreads();
                    break;
                case "stream-errors":
                    streamErrors();
                    break;
                case "stream-limit":
                    streamLimit();
                    break;
                case "stream-no-leak":
                    streamNoLeak();
                    break;
                default:
                    System.err.println("unknown scenario " + args[0]);
                    System.exit(2);
            }
        } finally {
            deleteRecursively(work);
        }
        if (failures > 0) {
            System.err.println(args[0] + ": " + failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println(args[0] + ": all checks passed");
    }

    // ---- Scenarios ----

    /** The real decoder on a file made here: success records with tag 0 and the request. */
    private static void success() throws Exception {
        Path file = work.resolve("beeps.wav");
        makeAudio(file, "sine=frequency=880:beep_factor=4:duration=10");

        String whole = Codegen.genCode(file.toString(), 0, 0, REAL_DECODER_DIR);
        System.out.println(whole);
        Success all = parseSuccess(whole, "whole file");
        if (all != null) {
            checkEquals(file.toString(), all.filename, "filename");
            checkEquals(10 * SAMPLE_RATE, all.samplesDecoded, "samples_decoded, whole file");
            checkEquals(0, all.givenDuration, "given_duration, whole file");
            checkEquals(0, all.startOffset, "start_offset, whole file");
            check(all.codeCount >= 3, "beeps give codes, got " + all.codeCount);
            checkCodeString(all, 0);
        }

        String part = Codegen.genCode(file.toString(), 2, 5, REAL_DECODER_DIR);
        Success excerpt = parseSuccess(part, "excerpt");
        if (excerpt != null) {
            checkEquals(5 * SAMPLE_RATE, excerpt.samplesDecoded, "samples_decoded, 5 s excerpt");
            checkEquals(5, excerpt.givenDuration, "given_duration, excerpt");
            checkEquals(2, excerpt.startOffset, "start_offset, excerpt");
            check(excerpt.codeCount >= 3, "excerpt gives codes, got " + excerpt.codeCount);
            // Times count from the start of the file: 2 s are about 86 time units.
            checkCodeString(excerpt, 86);
        }
    }

    /** A file that does not exist: the "could not decode" record, name escaped. */
    private static void missing() {
        String name = work.resolve("no \"such\" dir\\x/missing\tfile.wav").toString();
        String escaped = name.replace("\\", "\\\\").replace("\"", "\\\"").replace("\t", "");
        checkEquals("{\"error\":\"could not decode\", \"tag\":0, \"metadata\":{\"filename\":\""
                + escaped + "\"}}",
            Codegen.genCode(name, 3, 7, REAL_DECODER_DIR), "missing file record");
    }

    /** Two calls in a row with different decoder directories: each runs its own decoder. */
    private static void switchDecoder() throws Exception {
        Path first = fakeDecoder("first", pcm(1), "");
        Path second = fakeDecoder("second", pcm(2), "");
        String name = emptyFile("any.wav");

        Success a = parseSuccess(Codegen.genCode(name, 0, 0, first.toString()), "first call");
        Success b = parseSuccess(Codegen.genCode(name, 0, 0, second.toString()), "second call");
        if (a != null)
            checkEquals(SAMPLE_RATE, a.samplesDecoded, "first decoder's samples");
        if (b != null)
            checkEquals(2 * SAMPLE_RATE, b.samplesDecoded, "second decoder's samples");
        checkEquals(1, runCount(first), "runs of the first decoder after two calls");
        checkEquals(1, runCount(second), "runs of the second decoder after two calls");

        Success c = parseSuccess(Codegen.genCode(name, 0, 0, first.toString()), "third call");
        if (c != null)
            checkEquals(SAMPLE_RATE, c.samplesDecoded, "first decoder again");
        checkEquals(2, runCount(first), "runs of the first decoder after three calls");
        checkEquals(1, runCount(second), "runs of the second decoder after three calls");
    }

    /** 8 threads at once, 20 calls each: every result equals the single-threaded one. */
    private static void threads() throws Exception {
        String[] sources = {
            "sine=frequency=880:beep_factor=4:duration=4",
            "sine=frequency=300:beep_factor=2:duration=4",
            "anoisesrc=duration=4:color=pink:seed=7:amplitude=0.5",
            "anoisesrc=duration=4:color=brown:seed=11:amplitude=0.7",
        };
        final int[][] requests = {{0, 0}, {1, 2}, {0, 3}}; // offset, duration
        List<String[]> jobs = new ArrayList<>(); // file, offset, duration, expected
        for (int i = 0; i < sources.length; ++i) {
            Path file = work.resolve("source" + i + ".wav");
            makeAudio(file, sources[i]);
            for (int[] request : requests) {
                String json =
                    Codegen.genCode(file.toString(), request[0], request[1], REAL_DECODER_DIR);
                parseSuccess(json, "reference " + file + " " + Arrays.toString(request));
                jobs.add(new String[] {file.toString(), Integer.toString(request[0]),
                    Integer.toString(request[1]), withoutTimes(json)});
            }
        }
        check(jobs.stream().map(job -> job[3]).distinct().count() == jobs.size(),
            "the reference results are not all different");

        final int threadCount = 8;
        final int callsPerThread = 20;
        Queue<String> problems = new ConcurrentLinkedQueue<>();
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < threadCount; ++t) {
            final int id = t;
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    for (int k = 0; k < callsPerThread; ++k) {
                        String[] job = jobs.get((id * 7 + k) % jobs.size());
                        String json = Codegen.genCode(job[0], Integer.parseInt(job[1]),
                            Integer.parseInt(job[2]), REAL_DECODER_DIR);
                        if (json == null || !withoutTimes(json).equals(job[3])) {
                            problems.add("thread " + id + " call " + k + ": " + json);
                        }
                    }
                } catch (Throwable e) {
                    problems.add("thread " + id + " threw " + e);
                }
            });
            threads.add(thread);
            thread.start();
        }
        start.countDown();
        for (Thread thread : threads) thread.join();
        for (String problem : problems) fail(problem);
    }

    /**
     * 2000 calls in a row, success and error records alternating, with file names of 2600
     * and a decoder directory of 1200 characters: leaking the JSON text or the name of
     * every call would add 5 MB or more, a copy of the directory per call 2.4 MB.
     */
    private static void noLeak() throws Exception {
        Path decoder = fakeDecoder(longPath("decoder", 1200), pcm(1), "");
        String good = emptyFile(longPath("name", 2600) + ".wav");
        String bad = work + "/" + longPath("name", 2600) + ".none"; // does not exist
        String dir = decoder.toString();

        Success sample = parseSuccess(Codegen.genCode(good, 0, 0, dir), "long name");
        if (sample != null)
            checkEquals(good, sample.filename, "long name in the record");
        checkEquals("{\"error\":\"could not decode\", \"tag\":0, \"metadata\":{\"filename\":\""
                + bad + "\"}}",
            Codegen.genCode(bad, 0, 0, dir), "error record with the long name");

        final int warmUp = 300;
        final int calls = 2000;
        for (int i = 0; i < warmUp; ++i) {
            Codegen.genCode(i % 2 == 0 ? good : bad, 0, 0, dir);
        }
        long before = residentKiB();
        int wrong = 0;
        for (int i = 0; i < calls; ++i) {
            String json = Codegen.genCode(i % 2 == 0 ? good : bad, 0, 0, dir);
            if (json == null || !json.startsWith(i % 2 == 0 ? "{\"metadata\"" : "{\"error\"")) {
                ++wrong;
            }
        }
        long after = residentKiB();
        checkEquals(0, wrong, "calls with a wrong result");
        long growth = after - before;
        System.out.println(
            "VmRSS " + before + " kB before, " + after + " kB after " + calls + " calls");
        // One leaked JSON text per call is at least 2600 bytes, about 5000 kB in all.
        check(growth < 1024, "resident memory grew by " + growth + " kB over " + calls + " calls");
    }

    /** Null texts raise NullPointerException, U+0000 IllegalArgumentException; no job runs. */
    private static void badArguments() throws Exception {
        Path decoder = fakeDecoder("args", pcm(1), "");
        String dir = decoder.toString();
        String name = emptyFile("a.wav");
        parseSuccess(Codegen.genCode(name, 0, 0, dir), "valid call");
        checkEquals(1, runCount(decoder), "decoder runs after a valid call");

        expectThrows(
            NullPointerException.class, () -> Codegen.genCode(null, 0, 0, dir), "null file name");
        expectThrows(
            NullPointerException.class, () -> Codegen.genCode(name, 0, 0, null), "null directory");
        expectThrows(
            NullPointerException.class, () -> Codegen.genCode(null, 0, 0, null), "both null");
        expectThrows(IllegalArgumentException.class,
            () -> Codegen.genCode(name + "\u0000.txt", 0, 0, dir), "U+0000 in file name");
        expectThrows(IllegalArgumentException.class,
            () -> Codegen.genCode(name, 0, 0, dir + "\u0000x"), "U+0000 in directory");
        checkEquals(1, runCount(decoder), "decoder runs after the rejected calls");

        parseSuccess(Codegen.genCode(name, 0, 0, dir), "valid call after the rejected ones");
        checkEquals(2, runCount(decoder), "decoder runs after the second valid call");
    }

    /**
     * An input above the size limit: "File was too big\n" is returned and standard error
     * shows the line and an empty line. Native standard error is that of the process, so
     * the call runs in a child JVM whose standard error is captured here.
     */
    private static void tooBig() throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        List<String> command = List.of(java, "-Xcheck:jni",
            "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
            System.getProperty("java.class.path"), GenCodeTest.class.getName(), "too-big-child");
        ProcessBuilder builder = new ProcessBuilder(command);
        Path out = work.resolve("child.out");
        Path err = work.resolve("child.err");
        builder.redirectOutput(out.toFile()).redirectError(err.toFile());
        int status = builder.start().waitFor();
        String childOut = Files.readString(out, StandardCharsets.UTF_8);
        String childErr = Files.readString(err, StandardCharsets.UTF_8);
        System.out.print(childOut);
        System.err.print(childErr);
        checkEquals(0, status, "child exit status (its checks: " + childOut + childErr + ")");
        check(childErr.startsWith("File was too big\n\n")
                || childErr.contains("\nFile was too big\n\n"),
            "standard error shows the message and an empty line, got [" + childErr + "]");
    }

    private static void tooBigChild(String scenario) throws Exception {
        // 66977793 samples, one more than the pipeline accepts.
        Path decoder = fakeDecoder("big", new byte[0], "head -c 133955586 /dev/zero\nexit 0\n");
        checkEquals("File was too big\n",
            Codegen.genCode(emptyFile("big.wav"), 0, 0, decoder.toString()), scenario + " result");
    }

    /** Non-ASCII names reach the decoder byte for byte and come back in the record. */
    private static void names() throws Exception {
        // Java itself must write file names as UTF-8 for the directory made here.
        checkEquals("UTF-8", System.getProperty("sun.jnu.encoding"), "file name encoding");
        Path decoder = fakeDecoder("d\u00e9codeur \uD83C\uDFB5", pcm(1), "");
        String dir = decoder.toString();
        String[] fileNames = {
            "caf\u00e9 se\u00f1or \u00fc.wav",
            "song \uD83D\uDE00 \uD83C\uDFB8.mp3",
            "\u65e5\u672c\u8a9e\u00e9\uD83D\uDE00.flac",
        };
        for (String fileName : fileNames) {
            String name = emptyFile(fileName);
            Success record = parseSuccess(Codegen.genCode(name, 0, 0, dir), name);
            if (record != null)
                checkEquals(name, record.filename, "file name in the record");
            List<byte[]> arguments = decoderArguments(decoder);
            check(arguments.size() == 9
                    && Arrays.equals(arguments.get(1), name.getBytes(StandardCharsets.UTF_8)),
                "decoder got the UTF-8 bytes of " + name + " as its second argument");
        }
        // A lone surrogate has no UTF-8 form: the decoder sees U+FFFD in its place. (Java
        // refuses to make a Path of such a name, so the file is made with U+FFFD.)
        String replaced = emptyFile("x\uFFFDy.wav");
        String lone = replaced.replace('\uFFFD', '\uD800');
        Success record = parseSuccess(Codegen.genCode(lone, 0, 0, dir), "lone surrogate");
        if (record != null)
            checkEquals(replaced, record.filename, "lone surrogate in record");
        List<byte[]> arguments = decoderArguments(decoder);
        check(arguments.size() == 9
                && Arrays.equals(arguments.get(1), replaced.getBytes(StandardCharsets.UTF_8)),
            "decoder got U+FFFD for the lone surrogate");
    }

    // ---- CodegenStream ----

    /** Divisions of a signal into pieces: fixed sizes, and seeded random ones. */
    private static final String[] CHUNKINGS = {
        "1", "7", "4096", "9999", "10000", "10001", "whole", "random:1", "random:2"};

    /** The size of piece number index of a chunking (random: from its own generator). */
    private static int pieceSize(String chunking, Random random, int left) {
        if (chunking.equals("whole"))
            return left;
        if (chunking.startsWith("random:")) {
            int kind = random.nextInt(8);
            if (kind == 0)
                return 0;
            if (kind < 4)
                return 1 + random.nextInt(40);
            if (kind < 6)
                return 9990 + random.nextInt(21);
            return 1 + random.nextInt(50000);
        }
        return Integer.parseInt(chunking);
    }

    /**
     * Feeds pcm in the pieces of chunking, as shorts or as floats v / 32768, each piece
     * from the middle of a larger array whose other samples must never be read (they are
     * full-scale values of the opposite sign), and returns what finish returns.
     */
    private static String streamed(short[] pcm, int offset, String chunking, boolean asFloats) {
        Random random = new Random(chunking.hashCode());
        try (CodegenStream stream = new CodegenStream(offset)) {
            for (int done = 0; done < pcm.length;) {
                int n = Math.min(pieceSize(chunking, random, pcm.length - done), pcm.length - done);
                int at = 3;
                if (asFloats) {
                    float[] piece = new float[n + 5];
                    Arrays.fill(piece, -1e30f);
                    for (int i = 0; i < n; ++i) piece[at + i] = pcm[done + i] / 32768.0f;
                    stream.feed(piece, at, n);
                } else {
                    short[] piece = new short[n + 5];
                    Arrays.fill(piece, Short.MIN_VALUE);
                    System.arraycopy(pcm, done, piece, at, n);
                    stream.feed(piece, at, n);
                }
                done += n;
            }
            return stream.finish();
        }
    }

    /** Music-like 16-bit audio: tone bursts of random pitch at random times over noise. */
    private static short[] streamSignal(int seconds, long seed) {
        Random random = new Random(seed);
        int n = seconds * SAMPLE_RATE;
        short[] pcm = new short[n];
        double frequency = 440;
        int nextOnset = 0;
        int onset = 0;
        for (int i = 0; i < n; ++i) {
            if (i == nextOnset) {
                onset = i;
                frequency = 100 + 1200 * random.nextDouble();
                nextOnset = i + SAMPLE_RATE / 10 + random.nextInt(SAMPLE_RATE / 3);
            }
            double t = (double) (i - onset) / SAMPLE_RATE;
            double v = 0.6 * Math.exp(-6 * t) * Math.sin(2 * Math.PI * frequency * t)
                + 0.01 * (random.nextDouble() - 0.5);
            pcm[i] = (short) Math.round(v * 32767.0);
        }
        return pcm;
    }

    /** Little-endian bytes of pcm, as the decoder writes them. */
    private static byte[] bytesOf(short[] pcm) {
        byte[] bytes = new byte[2 * pcm.length];
        for (int i = 0; i < pcm.length; ++i) {
            bytes[2 * i] = (byte) pcm[i];
            bytes[2 * i + 1] = (byte) (pcm[i] >> 8);
        }
        return bytes;
    }

    /** What genCode gives for a file that decodes to pcm: its success record. */
    private static Success genCodeOf(String name, short[] pcm, int offset) throws IOException {
        Path decoder = fakeDecoder(name, bytesOf(pcm), "");
        return parseSuccess(
            Codegen.genCode(emptyFile(name + ".wav"), offset, 0, decoder.toString()),
            "genCode of " + name);
    }

    /** Checks a stream's record against genCode's for the same samples. */
    private static void checkSameRecord(Success expected, String json, int offset, String what) {
        Success got = parseSuccess(json, what);
        if (expected == null || got == null)
            return;
        checkEquals("", got.filename, what + ": filename");
        checkEquals(expected.samplesDecoded, got.samplesDecoded, what + ": samples_decoded");
        checkEquals(0, got.givenDuration, what + ": given_duration");
        checkEquals(offset, got.startOffset, what + ": start_offset");
        checkEquals(expected.codeCount, got.codeCount, what + ": code_count");
        checkEquals(expected.code, got.code, what + ": code");
    }

    /** Every chunking, shorts and floats, two start offsets: genCode's codes exactly. */
    private static void streamSame() throws Exception {
        short[][] signals = {streamSignal(8, 1), streamSignal(3, 2), new short[100]};
        for (int s = 0; s < signals.length; ++s) {
            for (int offset : new int[] {0, 25}) {
                Success expected = genCodeOf("signal" + s + "-" + offset, signals[s], offset);
                if (expected == null)
                    continue;
                if (s < 2)
                    check(expected.codeCount > 50, "signal " + s + " gives codes");
                for (String chunking : CHUNKINGS) {
                    for (boolean asFloats : new boolean[] {false, true}) {
                        checkSameRecord(expected, streamed(signals[s], offset, chunking, asFloats),
                            offset,
                            "signal " + s + " offset " + offset + " pieces " + chunking
                                + (asFloats ? " as floats" : " as shorts"));
                    }
                }
            }
        }
    }

    /** 8 threads, each with its own streams, 12 signals each: genCode's results. */
    private static void streamThreads() throws Exception {
        final short[][] signals = new short[4][];
        final Success[] expected = new Success[signals.length];
        for (int s = 0; s < signals.length; ++s) {
            signals[s] = streamSignal(4, 10 + s);
            expected[s] = genCodeOf("threads" + s, signals[s], s);
        }
        Queue<String> problems = new ConcurrentLinkedQueue<>();
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; ++t) {
            final int id = t;
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    for (int k = 0; k < 12; ++k) {
                        int s = (id + k) % signals.length;
                        String chunking = CHUNKINGS[(id * 5 + k) % CHUNKINGS.length];
                        if (chunking.equals("1"))
                            chunking = "random:" + id;
                        String json = streamed(signals[s], s, chunking, (id + k) % 2 == 1);
                        Success got = parseSuccess(json, "thread " + id);
                        if (got == null || expected[s] == null || !got.code.equals(expected[s].code)
                            || got.codeCount != expected[s].codeCount) {
                            problems.add(
                                "thread " + id + " call " + k + " (" + chunking + "): " + json);
                        }
                    }
                } catch (Throwable e) {
                    problems.add("thread " + id + " threw " + e);
                }
            });
            threads.add(thread);
            thread.start();
        }
        start.countDown();
        for (Thread thread : threads) thread.join();
        for (String problem : problems) fail(problem);
    }

    /**
     * Bad arguments throw as the Java library does and leave the stream as it was; use
     * after finish or close throws IllegalStateException; close is idempotent; a NaN or
     * an infinity gives genCode's kind of failure text.
     */
    private static void streamErrors() throws Exception {
        short[] pcm = streamSignal(3, 5);
        Success expected = genCodeOf("errors", pcm, 0);
        short[] shorts = new short[10];
        float[] floats = new float[10];
        CodegenStream stream = new CodegenStream(0);
        stream.feed(pcm, 0, 1000);
        expectThrows(NullPointerException.class,
            () -> stream.feed((short[]) null, 0, 0), "null short array");
        expectThrows(NullPointerException.class,
            () -> stream.feed((float[]) null, 0, 1), "null float array");
        int[][] ranges = {{-1, 1}, {0, -1}, {0, 11}, {10, 1}, {11, 0}, {1, Integer.MAX_VALUE},
            {Integer.MAX_VALUE, 1}, {Integer.MIN_VALUE, 0}};
        for (int[] r : ranges) {
            expectThrows(IndexOutOfBoundsException.class,
                ()
                    -> stream.feed(shorts, r[0], r[1]),
                "shorts, offset " + r[0] + " length " + r[1]);
            expectThrows(IndexOutOfBoundsException.class,
                ()
                    -> stream.feed(floats, r[0], r[1]),
                "floats, offset " + r[0] + " length " + r[1]);
        }
        stream.feed(shorts, 10, 0); // empty ranges are fine, at the end too
        stream.feed(floats, 0, 0);
        stream.feed(pcm, 1000, pcm.length - 1000);
        checkSameRecord(expected, stream.finish(), 0, "after the refused calls");
        expectThrows(IllegalStateException.class,
            () -> stream.feed(shorts, 0, 1), "short feed after finish");
        expectThrows(IllegalStateException.class,
            () -> stream.feed(floats, 0, 1), "float feed after finish");
        expectThrows(IllegalStateException.class, stream::finish, "second finish");
        stream.close();
        stream.close();
        expectThrows(
            IllegalStateException.class, () -> stream.feed(shorts, 0, 1), "short feed after close");
        expectThrows(
            IllegalStateException.class, () -> stream.feed(floats, 0, 1), "float feed after close");
        expectThrows(IllegalStateException.class, stream::finish, "finish after close");

        // A start offset whose code times would not fit their 32 bits is refused at once.
        expectThrows(IllegalArgumentException.class, () -> new CodegenStream(98778171),
                     "start offset past the latest");
        new CodegenStream(98778170).close();

        // Closed before finishing: the same.
        CodegenStream unfinished = new CodegenStream(0);
        unfinished.feed(pcm, 0, pcm.length);
        unfinished.close();
        expectThrows(IllegalStateException.class, unfinished::finish, "finish after close");

        float[] values = new float[pcm.length];
        for (int i = 0; i < pcm.length; ++i) values[i] = pcm[i] / 32768.0f;
        float[] bad = {Float.NaN, Float.POSITIVE_INFINITY, Float.NEGATIVE_INFINITY};
        for (float b : bad) {
            for (int at : new int[] {0, 12345, values.length - 1}) {
                float[] copy = values.clone();
                copy[at] = b;
                try (CodegenStream s = new CodegenStream(0)) {
                    for (int done = 0; done < copy.length; done += 5000)
                        s.feed(copy, done, Math.min(5000, copy.length - done));
                    checkEquals(
                        "Samples must be finite numbers\n", s.finish(), b + " at sample " + at);
                }
            }
        }
    }

    /**
     * Exactly the limit of samples is taken (fed as repeats of one array); one more is
     * refused as genCode refuses it ("File was too big\n"): the feed that crosses the
     * limit takes none of its samples, and so do those after it.
     */
    private static void streamLimit() throws Exception {
        final int limit = 66977792;
        short[] block = new short[1 << 20];
        short[] music = streamSignal(10, 3);
        for (int i = 0; i < block.length; ++i) block[i] = music[i % music.length];
        int[] extras = {0, 1};
        for (int extra : extras) {
            try (CodegenStream stream = new CodegenStream(0)) {
                int left = limit + extra;
                while (left > 0) {
                    int n = Math.min(block.length, left);
                    stream.feed(block, 0, n);
                    left -= n;
                }
                String json = stream.finish();
                if (extra == 0) {
                    Success got = parseSuccess(json, "the limit");
                    if (got != null) {
                        checkEquals(limit, got.samplesDecoded, "samples at the limit");
                        check(got.codeCount > 100000, "codes at the limit: " + got.codeCount);
                    }
                } else {
                    checkEquals("File was too big\n", json, "one sample above the limit");
                }
            }
        }
        // The crossing feed takes nothing: a stream refused at the limit plus one sample
        // still counts as too big after a feed of one sample more.
        try (CodegenStream stream = new CodegenStream(0)) {
            stream.feed(block, 0, 1000);
            for (int k = 0; k < 64; ++k) stream.feed(block, 0, block.length);
            stream.feed(block, 0, 1);
            checkEquals("File was too big\n", stream.finish(), "after the crossing feed");
        }
    }

    /**
     * 3000 streams made, fed, finished (or not) and closed: releasing the native stream
     * of each (well over 100 kB) is what keeps the resident size flat.
     */
    private static void streamNoLeak() throws Exception {
        short[] pcm = streamSignal(1, 9);
        float[] nan = {Float.NaN};
        final int warmUp = 300;
        final int calls = 3000;
        int wrong = 0;
        long before = 0;
        for (int i = 0; i < warmUp + calls; ++i) {
            if (i == warmUp)
                before = residentKiB();
            try (CodegenStream stream = new CodegenStream(i % 7)) {
                stream.feed(pcm, 0, 6000);
                stream.feed(pcm, 6000, pcm.length - 6000);
                if (i % 3 == 1)
                    stream.feed(nan, 0, 1);
                if (i % 3 != 2) {
                    String json = stream.finish();
                    if (!json.startsWith(i % 3 == 0 ? "{\"metadata\"" : "Samples must"))
                        ++wrong;
                }
            }
        }
        long after = residentKiB();
        checkEquals(0, wrong, "streams with a wrong result");
        long growth = after - before;
        System.out.println(
            "VmRSS " + before + " kB before, " + after + " kB after " + calls + " streams");
        check(
            growth < 2048, "resident memory grew by " + growth + " kB over " + calls + " streams");
    }

    // ---- Helpers ----

    private static final class Success {
        String filename;
        int samplesDecoded;
        int givenDuration;
        int startOffset;
        int codeCount;
        String code;
    }

    /** The fields of a success record, or null (and a failed check) for any other text. */
    private static Success parseSuccess(String json, String what) {
        Matcher m = json == null ? null : SUCCESS.matcher(json);
        if (m == null || !m.matches()) {
            fail(what + ": not a success record: " + json);
            return null;
        }
        Success s = new Success();
        s.filename = m.group(1).replace("\\\"", "\"").replace("\\\\", "\\");
        s.samplesDecoded = Integer.parseInt(m.group(2));
        s.givenDuration = Integer.parseInt(m.group(3));
        s.startOffset = Integer.parseInt(m.group(4));
        s.codeCount = Integer.parseInt(m.group(5));
        s.code = m.group(6);
        return s;
    }

    /**
     * Unpacks the code string (URL-safe base64 of a zlib stream of hexadecimal text) and
     * checks that it holds code_count times of at least minTime, then code_count hashes.
     */
    private static void checkCodeString(Success s, long minTime) throws DataFormatException {
        check(s.code.startsWith("eJ"), "code string starts with the zlib header: " + s.code);
        Inflater inflater = new Inflater();
        inflater.setInput(Base64.getUrlDecoder().decode(s.code));
        ByteArrayOutputStream text = new ByteArrayOutputStream();
        byte[] buffer = new byte[1 << 16];
        while (!inflater.finished()) {
            int n = inflater.inflate(buffer);
            if (n == 0 && (inflater.needsInput() || inflater.needsDictionary())) {
                fail("code string is not a complete zlib stream");
                break;
            }
            text.write(buffer, 0, n);
        }
        inflater.end();
        String hex = text.toString(StandardCharsets.US_ASCII);
        if (!hex.matches("[0-9a-f]*") || hex.length() != 10 * s.codeCount) {
            fail("code text of " + s.codeCount + " codes has " + hex.length() + " characters");
            return;
        }
        for (int i = 0; i < s.codeCount; ++i) {
            long time = Long.parseLong(hex.substring(5 * i, 5 * i + 5), 16);
            if (time < minTime) {
                fail("code " + i + " has time " + time + ", below " + minTime);
                return;
            }
        }
    }

    private static String withoutTimes(String json) {
        return json.replaceAll("\"(codegen_time|decode_time)\":[-0-9.]+", "\"$1\":-");
    }

    /** Makes a WAV file from a lavfi source description with the real decoder program. */
    private static void makeAudio(Path file, String source) throws Exception {
        Process p = new ProcessBuilder(REAL_DECODER_DIR + "/ffmpeg", "-v", "error", "-y", "-f",
            "lavfi", "-i", source, "-ac", "1", "-ar", "22050", file.toString())
                        .inheritIO()
                        .start();
        if (p.waitFor() != 0)
            throw new IOException("ffmpeg could not make " + file);
    }

    /** Mono s16le PCM: 80 ms tone bursts every 250 ms, so that the audio has onsets. */
    private static byte[] pcm(int seconds) {
        int n = seconds * SAMPLE_RATE;
        byte[] bytes = new byte[2 * n];
        for (int i = 0; i < n; ++i) {
            double t = (double) i / SAMPLE_RATE;
            double burst = (i % (SAMPLE_RATE / 4)) < SAMPLE_RATE * 8 / 100 ? 0.6 : 0.02;
            short v = (short) Math.round(burst * 32767.0 * Math.sin(2 * Math.PI * 700 * t));
            bytes[2 * i] = (byte) v;
            bytes[2 * i + 1] = (byte) (v >> 8);
        }
        return bytes;
    }

    /**
     * A directory named name holding an executable "ffmpeg" script that records its
     * arguments (NUL-separated, in the file "args"), counts its runs (one line each in
     * "runs"), runs extra, then prints the PCM given here.
     */
    private static Path fakeDecoder(String name, byte[] pcm, String extra) throws IOException {
        Path dir = Files.createDirectories(work.resolve(name));
        Files.write(dir.resolve("pcm"), pcm);
        Path script = dir.resolve("ffmpeg");
        Files.writeString(script,
            "#!/bin/sh\n"
                + "here=$(dirname \"$0\")\n"
                + "printf '%s\\0' \"$@\" > \"$here/args\"\n"
                + "echo run >> \"$here/runs\"\n" + extra + "cat \"$here/pcm\"\n",
            StandardCharsets.UTF_8);
        Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwxr-xr-x"));
        return dir;
    }

    /** Makes an empty file (the decoder source decodes only names that exist). */
    private static String emptyFile(String relativeName) throws IOException {
        Path file = work.resolve(relativeName);
        Files.createDirectories(file.getParent());
        return Files.createFile(file).toString();
    }

    /** A relative path of nested 100-character directory names, about length long. */
    private static String longPath(String first, int length) {
        StringBuilder path = new StringBuilder(first);
        while (path.length() < length) path.append('/').append("n".repeat(99));
        return path.toString();
    }

    private static int runCount(Path decoder) throws IOException {
        Path runs = decoder.resolve("runs");
        return Files.exists(runs) ? Files.readAllLines(runs).size() : 0;
    }

    private static List<byte[]> decoderArguments(Path decoder) throws IOException {
        List<byte[]> arguments = new ArrayList<>();
        Path file = decoder.resolve("args");
        if (!Files.exists(file))
            return arguments; // the decoder never ran
        byte[] all = Files.readAllBytes(file);
        int start = 0;
        for (int i = 0; i < all.length; ++i) {
            if (all[i] == 0) {
                arguments.add(Arrays.copyOfRange(all, start, i));
                start = i + 1;
            }
        }
        return arguments;
    }

    private static long residentKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    private static void deleteRecursively(Path root) throws IOException {
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path p : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(p);
            }
        }
    }

    // ---- Assertions ----

    private interface Call {
        void run() throws Exception;
    }

    private static void expectThrows(Class<? extends Throwable> type, Call call, String what) {
        try {
            call.run();
            fail(what + ": no " + type.getSimpleName() + " thrown");
        } catch (Throwable e) {
            if (!type.isInstance(e))
                fail(what + ": threw " + e + " instead of " + type.getName());
        }
    }

    private static void checkEquals(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            fail(what + ": expected [" + expected + "] but got [" + actual + "]");
        }
    }

    private static void check(boolean condition, String what) {
        if (!condition)
            fail(what);
    }

    private static synchronized void fail(String message) {
        ++failures;
        System.err.println("FAIL: " + message);
    }
}
