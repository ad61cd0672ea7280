package com.tarnwick.music.fingerprint;

/**
 * Fingerprints audio that arrives in pieces, such as the buffers an application reads
 * from the microphone: mono samples at 11025 Hz, fed in pieces of any size, 16-bit or
 * float. {@link #finish()} returns what {@link Codegen#genCode} returns for a file of the
 * same samples, whatever the division into pieces; the stream holds only the few thousand
 * samples the pipeline still needs, never the whole signal.
 *
 * <pre>{@code
 * try (CodegenStream stream = new CodegenStream(0)) {
 *     while (recording) {
 *         int n = audioRecord.read(buffer, 0, buffer.length);
 *         stream.feed(buffer, 0, n);
 *     }
 *     String json = stream.finish();
 * }
 * }</pre>
 *
 * <p>The native stream is released by {@link #close()}; a stream that is never closed
 * keeps its native memory (about 125 kB) until the process ends. One object may be
 * shared by threads (its methods are synchronized), but each thread would usually have
 * its own. After {@code close()} every method but {@code close()} throws
 * IllegalStateException.
 */
public final class CodegenStream implements AutoCloseable {
    static {
        System.loadLibrary("quorvel-jni");
    }

    /** The native stream; 0 once closed. */
    private long handle;
    private boolean finished;

    /**
     * A stream for audio whose first sample lies startOffsetSeconds into its recording
     * (the startOffsetSeconds of genCode): added to the time of every code.
     *
     * @throws IllegalArgumentException if startOffsetSeconds lies so far into a recording
     *     (past 98778170 s) that the times of the codes would not fit in their 32 bits
     * @throws OutOfMemoryError if the native stream cannot be made
     */
    public CodegenStream(int startOffsetSeconds) {
        handle = nativeNew(startOffsetSeconds);
    }

    /**
     * Feeds the next length samples of samples, from offset on; sample v counts as
     * v / 32768, as genCode reads the 16-bit output of the decoder. More than 66977792
     * samples in all (about 101 minutes) are not taken, and finish then returns "File was
     * too big\n".
     *
     * @throws NullPointerException if samples is null
     * @throws IndexOutOfBoundsException if offset or length is negative or the range
     *     runs past the end of samples
     * @throws IllegalStateException after finish or close
     */
    public synchronized void feed(short[] samples, int offset, int length) {
        checkRange(samples == null ? -1 : samples.length, offset, length);
        checkFeeding();
        nativeFeedShorts(handle, samples, offset, length);
    }

    /**
     * Feeds the next length float samples (full scale -1 to 1) of samples, from offset
     * on. A NaN or an infinity makes finish return "Samples must be finite numbers\n"
     * (unless the signal also turns out too big).
     *
     * @throws NullPointerException if samples is null
     * @throws IndexOutOfBoundsException if offset or length is negative or the range
     *     runs past the end of samples
     * @throws IllegalStateException after finish or close
     */
    public synchronized void feed(float[] samples, int offset, int length) {
        checkRange(samples == null ? -1 : samples.length, offset, length);
        checkFeeding();
        nativeFeedFloats(handle, samples, offset, length);
    }

    /**
     * Ends the audio and returns its JSON record, as genCode returns it: {@code
     * {"metadata":{"filename":"", "samples_decoded":N, "given_duration":0,
     * "start_offset":S, "version":4.12, "codegen_time":T, "decode_time":0.000000},
     * "code_count":C, "code":"...", "tag":0}}, with N the samples fed and T the seconds
     * spent in the pipeline; or, when the pipeline refuses the samples, the message
     * ending in a newline ("File was too big\n", "Samples must be finite numbers\n").
     *
     * @throws IllegalStateException if called twice, or after close
     * @throws OutOfMemoryError if the pipeline ran out of memory
     */
    public synchronized String finish() {
        checkOpen();
        if (finished)
            throw new IllegalStateException("the stream is already finished");
        finished = true;
        return nativeFinish(handle);
    }

    /** Releases the native stream. Idempotent. */
    @Override
    public synchronized void close() {
        if (handle != 0) {
            nativeFree(handle);
            handle = 0;
        }
    }

    private static void checkRange(int arrayLength, int offset, int length) {
        if (arrayLength < 0)
            throw new NullPointerException("samples is null");
        if (offset < 0 || length < 0 || offset > arrayLength - length) {
            throw new IndexOutOfBoundsException("range [" + offset + ", " + offset + " + " + length
                + ") out of bounds for length " + arrayLength);
        }
    }

    private void checkOpen() {
        if (handle == 0)
            throw new IllegalStateException("the stream is closed");
    }

    private void checkFeeding() {
        checkOpen();
        if (finished)
            throw new IllegalStateException("the stream is finished: no more samples");
    }

    private static native long nativeNew(int startOffsetSeconds);
    private static native void nativeFeedShorts(
        long handle, short[] samples, int offset, int length);
    private static native void nativeFeedFloats(
        long handle, float[] samples, int offset, int length);
    private static native String nativeFinish(long handle);
    private static native void nativeFree(long handle);
}
