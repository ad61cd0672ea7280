/* A program built against an installed copy of the library through its C interface only.
 * Reads signed 16-bit samples (native byte order, mono, 11025 Hz) from a file,
 * fingerprints them and prints the code count and the code string on two lines. It
 * exits with status 1 when the library's own results disagree: a stream fed the samples
 * in pieces of 1000 must give the same code string and count, the code string must
 * decode into as many codes as were counted, and a text that is no code string must be
 * refused with a message.
 *
 * Usage: consumer <samples.s16> <start_offset_seconds>
 */
#include <quorvel/quorvel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static short* read_samples(const char* path, size_t* count) {
    FILE* file = fopen(path, "rb");
    short* samples = NULL;
    size_t capacity = 0;
    size_t got = 0;
    if (file == NULL) {
        perror(path);
        return NULL;
    }
    for (;;) {
        if (got == capacity) {
            short* larger;
            capacity = capacity == 0 ? 65536 : 2 * capacity;
            larger = (short*)realloc(samples, capacity * sizeof(short));
            if (larger == NULL) {
                free(samples);
                fclose(file);
                return NULL;
            }
            samples = larger;
        }
        {
            size_t read = fread(samples + got, sizeof(short), capacity - got, file);
            got += read;
            if (read == 0) break;
        }
    }
    fclose(file);
    *count = got;
    return samples;
}

/* Fingerprints the samples again through a stream, in pieces of 1000: 0 when it gives
 * the code string and count of the whole-buffer call. */
static int check_stream(const short* samples, size_t count, int start_offset,
                        const quorvel_fingerprint* whole) {
    quorvel_stream* stream = NULL;
    quorvel_fingerprint* streamed = NULL;
    quorvel_error* error = NULL;
    quorvel_status status = quorvel_stream_new(start_offset, &stream, &error);
    size_t done = 0;
    int failed = 0;
    while (status == QUORVEL_OK && done < count) {
        size_t piece = count - done < 1000 ? count - done : 1000;
        status = quorvel_stream_feed_pcm16(stream, samples + done, piece, &error);
        done += piece;
    }
    if (status == QUORVEL_OK) status = quorvel_stream_finish(stream, &streamed, &error);
    if (status != QUORVEL_OK) {
        fprintf(stderr, "stream: %s: %s\n", quorvel_status_string(status),
                quorvel_error_message(error));
        failed = 1;
    } else if (quorvel_fingerprint_code_count(streamed) != quorvel_fingerprint_code_count(whole) ||
               strcmp(quorvel_fingerprint_code_string(streamed),
                      quorvel_fingerprint_code_string(whole)) != 0) {
        fprintf(stderr,
                "stream: %lu codes, not the %lu of the whole buffer, or another code "
                "string\n",
                (unsigned long)quorvel_fingerprint_code_count(streamed),
                (unsigned long)quorvel_fingerprint_code_count(whole));
        failed = 1;
    }
    quorvel_error_free(error);
    quorvel_fingerprint_free(streamed);
    quorvel_stream_free(stream);
    return failed;
}

int main(int argc, char** argv) {
    short* samples;
    size_t count = 0;
    quorvel_fingerprint* fingerprint = NULL;
    quorvel_codes* codes = NULL;
    quorvel_error* error = NULL;
    quorvel_status status;
    int failed = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s <samples.s16> <start_offset_seconds>\n", argv[0]);
        return 2;
    }
    samples = read_samples(argv[1], &count);
    if (samples == NULL) return 2;

    status = quorvel_fingerprint_pcm16(samples, count, atoi(argv[2]), &fingerprint, &error);
    if (status != QUORVEL_OK) {
        fprintf(stderr, "fingerprint: %s: %s\n", quorvel_status_string(status),
                quorvel_error_message(error));
        quorvel_error_free(error);
        free(samples);
        return 1;
    }
    printf("%lu\n%s\n", (unsigned long)quorvel_fingerprint_code_count(fingerprint),
           quorvel_fingerprint_code_string(fingerprint));
    failed = check_stream(samples, count, atoi(argv[2]), fingerprint);
    free(samples);

    status =
        quorvel_decode_code_string(quorvel_fingerprint_code_string(fingerprint), &codes, &error);
    if (status != QUORVEL_OK) {
        fprintf(stderr, "decode: %s\n", quorvel_error_message(error));
        quorvel_error_free(error);
        failed = 1;
    } else if (quorvel_codes_count(codes) != quorvel_fingerprint_code_count(fingerprint)) {
        fprintf(stderr, "decode: %lu codes, %lu counted\n",
                (unsigned long)quorvel_codes_count(codes),
                (unsigned long)quorvel_fingerprint_code_count(fingerprint));
        failed = 1;
    }
    quorvel_codes_free(codes);
    quorvel_fingerprint_free(fingerprint);

    status = quorvel_decode_code_string("not a code string", &codes, &error);
    if (status != QUORVEL_ERROR_BAD_CODE_STRING || codes != NULL ||
        strlen(quorvel_error_message(error)) == 0) {
        fprintf(stderr, "a bad code string was not refused\n");
        failed = 1;
    }
    quorvel_error_free(error);

    if (quorvel_algorithm_version() != 4.12) {
        fprintf(stderr, "algorithm version %g\n", quorvel_algorithm_version());
        failed = 1;
    }
    return failed;
}
