/* quorvel_match.h: the C interface of the fingerprint index and matcher, exported by
 * libquorvel-jni.so when it is built with the matcher. Stores the code strings of
 * reference recordings in an index file and identifies excerpts against it.
 *
 * The conventions of quorvel.h hold: statuses, optional quorvel_error** last parameters,
 * opaque results released with their quorvel_*_free function (which accepts NULL), no
 * C++ exception across the interface. This header needs C99 (long long) or C++.
 *
 * An index object may be used from several threads: its calls are serialised. Several
 * processes may read one index file while one of them adds to it; every query first
 * reads the references that others have added since.
 */
#ifndef QUORVEL_QUORVEL_MATCH_H
#define QUORVEL_QUORVEL_MATCH_H

#include <stddef.h>

#include "quorvel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvel_index quorvel_index;

/* Opens the index file at path; with create non-zero a missing file becomes a new, empty
 * index. QUORVEL_ERROR_INDEX when it cannot be opened or is not an index. */
quorvel_status quorvel_index_open(const char* path, int create, quorvel_index** index,
                                  quorvel_error** error);
void quorvel_index_free(quorvel_index* index);

/* The number of references in the index file, those other processes added included
 * (0 when index is NULL or the file cannot be read). */
size_t quorvel_index_size(quorvel_index* index);

/* Adds one reference: its name (any text) and its code string, made with start offset
 * start_offset_seconds (0 for a whole recording). Stores its id, from 1 up, in *id when
 * id is not NULL. QUORVEL_ERROR_BAD_CODE_STRING for a code string the pipeline cannot
 * have written, or one without codes (such as the empty string it writes for fewer than
 * 3 codes); nothing is added then. */
quorvel_status quorvel_index_add(quorvel_index* index, const char* name, const char* code_string,
                                 int start_offset_seconds, long long* id, quorvel_error** error);

/* One candidate answer to a query. */
typedef struct quorvel_match {
    long long id;
    const char* name; /* valid until the result is released */
    /* Query onsets that line up with reference onsets, less those expected by chance. */
    double score;
    /* Calibrated probability that this is the right reference, 0 to 1. */
    double confidence;
    /* Second of the reference at which the excerpt starts. */
    double offset_seconds;
    /* Time-scale factor, reference time / query time (1.02: the excerpt plays 2 %
     * faster than the reference). */
    double scale;
} quorvel_match;

typedef struct quorvel_matches quorvel_matches;

/* Identifies the excerpt whose code string is given (made with start offset
 * start_offset_seconds): at most top candidates, best first; none when nothing lines up.
 * QUORVEL_ERROR_INDEX when the index is empty. */
quorvel_status quorvel_index_query(quorvel_index* index, const char* code_string,
                                   int start_offset_seconds, size_t top, quorvel_matches** matches,
                                   quorvel_error** error);

/* The number of candidates (0 when matches is NULL), and the candidates themselves, best
 * first (NULL when there are none). */
size_t quorvel_matches_count(const quorvel_matches* matches);
const quorvel_match* quorvel_matches_data(const quorvel_matches* matches);
void quorvel_matches_free(quorvel_matches* matches);

/* The confidence from which a candidate counts as identified (0.5). */
double quorvel_accept_confidence(void);

#ifdef __cplusplus
}
#endif

#endif
