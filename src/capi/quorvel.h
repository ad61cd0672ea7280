/* quorvel.h: the C interface of libquorvel-jni.so. Fingerprints mono 11025 Hz audio held
 * in memory, whole or arriving in pieces, into a code string, decodes code strings back
 * into their codes, and reports the versions.
 *
 * Conventions, shared by every function of this interface:
 * - Names start with quorvel_ (types and functions) or QUORVEL_ (constants).
 * - A function that can fail returns a quorvel_status; QUORVEL_OK (0) means success.
 *   Its last parameter, quorvel_error** error, may be NULL. When it is not NULL, *error
 *   is set to NULL on success and, on failure, to an error object describing the
 *   failure, which the caller releases with quorvel_error_free. No function lets a C++
 *   exception pass and none keeps state between calls other than in the objects passed
 *   to it, so any number of threads may call any function at the same time, each on its
 *   own objects.
 * - Results are opaque objects returned through an out-parameter and released by the
 *   caller with the matching quorvel_*_free function; each free function accepts NULL.
 *   On failure the out-parameter is set to NULL. Texts and arrays obtained from an
 *   object stay valid until that object is released.
 *
 * The header is plain C (C89 and later) and needs nothing but the library. It assumes
 * that short has 16 bits and unsigned int 32 bits, as on every platform the library is
 * built for.
 */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a call. New values may be added at the end in later versions. */
typedef enum quorvel_status {
    QUORVEL_OK = 0,
    /* A required pointer was NULL, or the arguments contradict each other. */
    QUORVEL_ERROR_INVALID_ARGUMENT = 1,
    /* The samples were refused: more than QUORVEL_MAX_SAMPLES of them ("File was too
     * big"), or a NaN or an infinity among them ("Samples must be finite numbers"). */
    QUORVEL_ERROR_INPUT_REFUSED = 2,
    /* The text is not a code string this library can read. */
    QUORVEL_ERROR_BAD_CODE_STRING = 3,
    /* Memory ran out. */
    QUORVEL_ERROR_OUT_OF_MEMORY = 4,
    /* Any other failure inside the library. */
    QUORVEL_ERROR_INTERNAL = 5,
    /* A fingerprint index file is missing, unreadable, not an index, or could not be
     * written (quorvel_match.h). */
    QUORVEL_ERROR_INDEX = 6
} quorvel_status;

/* The most samples one fingerprint accepts (about 101 minutes at 11025 Hz). */
#define QUORVEL_MAX_SAMPLES 66977792UL

/* A short constant English name of a status ("ok", "invalid argument", ...); never
 * NULL, also for values this version does not know. */
const char* quorvel_status_string(quorvel_status status);

/* ---- Errors ---- */

typedef struct quorvel_error quorvel_error;

/* The status of the failed call (QUORVEL_OK for NULL). An error object may also tell of
 * memory that ran out while the failure was being reported. */
quorvel_status quorvel_error_status(const quorvel_error* error);
/* What went wrong, without a trailing line feed, for example "File was too big" ("" for
 * NULL). */
const char* quorvel_error_message(const quorvel_error* error);
void quorvel_error_free(quorvel_error* error);

/* ---- Versions ---- */

/* The version of the library, for example "1.0.0". */
const char* quorvel_version(void);
/* The version of the code algorithm, 4.12. Codes are comparable only between code
 * strings made with the same algorithm version. */
double quorvel_algorithm_version(void);

/* ---- Fingerprints ---- */

typedef struct quorvel_fingerprint quorvel_fingerprint;

/* Fingerprints sample_count mono float samples at 11025 Hz (full scale is -1 to 1).
 * start_offset_seconds is the position of the first sample in its recording, in whole
 * seconds; it is added to the time of every code. samples may be NULL only when
 * sample_count is 0. The buffer is only read and may be released when the call returns.
 * Fewer than 3 codes give an empty code string (the count still tells how many). */
quorvel_status quorvel_fingerprint_float(const float* samples, size_t sample_count,
                                         int start_offset_seconds,
                                         quorvel_fingerprint** fingerprint, quorvel_error** error);

/* The same for signed 16-bit samples in native byte order: sample v counts as
 * v / 32768, exactly as when the library reads PCM from a decoder. */
quorvel_status quorvel_fingerprint_pcm16(const short* samples, size_t sample_count,
                                         int start_offset_seconds,
                                         quorvel_fingerprint** fingerprint, quorvel_error** error);

/* The code string: URL-safe base64 of a zlib stream of hexadecimal text (every code's
 * time, then every code's hash). Empty, never NULL, for fewer than 3 codes; NULL only
 * when fingerprint is NULL. */
const char* quorvel_fingerprint_code_string(const quorvel_fingerprint* fingerprint);
/* The number of codes found (0 when fingerprint is NULL). */
size_t quorvel_fingerprint_code_count(const quorvel_fingerprint* fingerprint);
void quorvel_fingerprint_free(quorvel_fingerprint* fingerprint);

/* ---- Fingerprints of audio that arrives in pieces ---- */

/* A stream fingerprints a signal fed to it in pieces of any size (from a microphone, a
 * network, a decoder), holding only the few thousand samples the pipeline still needs,
 * not the whole signal. For any division of a signal into pieces, quorvel_stream_finish
 * gives the same code string and code count, or the same failure, as
 * quorvel_fingerprint_float (or _pcm16) over the whole signal.
 *
 *     quorvel_stream* stream = NULL;
 *     quorvel_stream_new(start_offset_seconds, &stream, &error);
 *     while (more audio)
 *         quorvel_stream_feed_pcm16(stream, piece, piece_count, &error);
 *     quorvel_stream_finish(stream, &fingerprint, &error);
 *     quorvel_stream_free(stream);
 *
 * A stream is used by one thread at a time; any number of streams may run at once. */
typedef struct quorvel_stream quorvel_stream;

/* A new stream for a signal whose first sample lies start_offset_seconds into its
 * recording (the start offset of quorvel_fingerprint_float). An offset past the latest
 * whose code times still fit in 32 bits (98778170 s) is refused with
 * QUORVEL_ERROR_INPUT_REFUSED, "Start offset too large". */
quorvel_status quorvel_stream_new(int start_offset_seconds, quorvel_stream** stream,
                                  quorvel_error** error);

/* Feeds the next sample_count samples (floats, full scale -1 to 1, or 16-bit samples
 * read as v / 32768; the two may be mixed). samples may be NULL only when sample_count
 * is 0; the buffer is only read and may be reused when the call returns.
 * - The feed that takes the signal above QUORVEL_MAX_SAMPLES takes none of its samples
 *   and returns QUORVEL_ERROR_INPUT_REFUSED, "File was too big"; so does every later
 *   feed and quorvel_stream_finish.
 * - A NaN or an infinity is reported by quorvel_stream_finish ("Samples must be finite
 *   numbers"), as the whole-buffer call reports it, unless the signal also turns out too
 *   big; the feed takes it without complaint.
 * - After quorvel_stream_finish, a feed returns QUORVEL_ERROR_INVALID_ARGUMENT.
 * - After QUORVEL_ERROR_OUT_OF_MEMORY the stream cannot go on: every later feed and
 *   quorvel_stream_finish returns the same status. */
quorvel_status quorvel_stream_feed_float(quorvel_stream* stream, const float* samples,
                                         size_t sample_count, quorvel_error** error);
quorvel_status quorvel_stream_feed_pcm16(quorvel_stream* stream, const short* samples,
                                         size_t sample_count, quorvel_error** error);

/* Ends the signal and hands back its fingerprint, released with
 * quorvel_fingerprint_free (and independent of the stream). Once called (whatever its
 * outcome, unless fingerprint was NULL), the stream is finished: a second call returns
 * QUORVEL_ERROR_INVALID_ARGUMENT. */
quorvel_status quorvel_stream_finish(quorvel_stream* stream, quorvel_fingerprint** fingerprint,
                                     quorvel_error** error);

/* The number of samples fed so far (0 when stream is NULL). */
size_t quorvel_stream_sample_count(const quorvel_stream* stream);

/* Releases the stream, finished or not (NULL is accepted). */
void quorvel_stream_free(quorvel_stream* stream);

/* ---- Codes ---- */

/* One code: the time of an onset in units of 256/11025 s (about 23.2 ms) from the start
 * of the recording, and a 20-bit hash of the spacing of the onsets that follow it. */
typedef struct quorvel_code {
    unsigned int quantized_time;
    unsigned int hash_code;
} quorvel_code;

typedef struct quorvel_codes quorvel_codes;

/* Decodes a code string (NUL-terminated) into its codes, in the order they were
 * written: by band, then by onset. The empty string gives no codes. Every character
 * must belong to the URL-safe base64 alphabet, with "=" padding to a multiple of 4; the
 * bytes must be one complete zlib stream and nothing after it; the text it holds must be
 * lower-case hexadecimal: every time, then every 5-digit hash, 10203648 bytes at most
 * (the most that the code string of the longest input the library takes can hold;
 * inflating stops there). A text as the library writes it (the codes of an onset share
 * its time, 6 at a time) is split by that structure, so times of 2^20 units (about
 * 6 h 45 min into a recording) or more, which are written with more than 5 digits, are
 * read too; any other text must have 5 digits per field. Anything else gives
 * QUORVEL_ERROR_BAD_CODE_STRING, with the message "Bad code string: " and the reason. */
quorvel_status quorvel_decode_code_string(const char* code_string, quorvel_codes** codes,
                                          quorvel_error** error);

/* The number of codes (0 when codes is NULL). */
size_t quorvel_codes_count(const quorvel_codes* codes);
/* The codes, quorvel_codes_count of them; NULL when there are none. */
const quorvel_code* quorvel_codes_data(const quorvel_codes* codes);
void quorvel_codes_free(quorvel_codes* codes);

#ifdef __cplusplus
}
#endif

#endif
