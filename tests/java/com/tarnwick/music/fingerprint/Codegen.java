package com.tarnwick.music.fingerprint;

/** Java face of the fingerprint library libquorvel-jni.so. */
public final class Codegen {
    static {
        System.loadLibrary("quorvel-jni");
    }

    private Codegen() {}

    /**
     * Fingerprints an audio file with the decoder program "ffmpeg" found in
     * decoderDirectory (no trailing slash). Returns the JSON record of the result, a JSON
     * error record, or a failure message ending in a newline. Runs on the calling thread.
     *
     * @throws NullPointerException if fileName or decoderDirectory is null
     * @throws IllegalArgumentException if either holds the character U+0000
     */
    public static native String genCode(
        String fileName, int startOffsetSeconds, int durationSeconds, String decoderDirectory);
}
