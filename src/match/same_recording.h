// Same recording: whether two references hold the same audio, one of them perhaps an
// excerpt of the other, or coded anew (re-encoded, filtered a little), rather than two
// recordings that merely share some of their music (a drum loop, a passage). Both are
// compared onset by onset at scale 1 over a stretch where they overlap: in a copy of a
// recording most onsets of the stretch are found again in their band at the same place
// with an equal hash, and far fewer a bar or a phrase away; two tracks built on one
// loop share its onsets only, and where the loop is the same sample for sample they
// share them as well at every repeat. Measured on tracks of the identification corpus:
// copies coded anew (MP3 at 128 kbps; low-pass with noise 30 dB down) pair 41 % to 89 %
// of their onsets with an equal hash (one quiet track 21 %); excerpts of 60 s
// fingerprinted on their own 62 % to 79 % for the busy tracks, only 8 % to 36 % for
// quiet, sparse ones (the onset detector, starting afresh, finds other onsets: those
// are not recognised); excerpts of tracks that share loops with the track compared, at
// most 28 %.
#ifndef QUORVEL_MATCH_SAME_RECORDING_H
#define QUORVEL_MATCH_SAME_RECORDING_H

#include <cstdint>

#include "match/timed_onsets.h"

namespace match {

// A reference's onsets as the comparison reads them: their times band by band and the
// hashes of each, in the same order.
struct RecordingOnsets {
    BandTimes times;
    const uint32_t* hashes;      // the onsets' real hashes, one onset after another
    const uint8_t* hash_counts;  // per onset
};

// The comparison of two recordings over a stretch.
struct RecordingComparison {
    bool same = false;
    double delta = 0;     // b's time less a's (ticks) at which the onsets were paired
    int onsets_a = 0;     // onsets of a in the stretch
    int onsets_b = 0;     // onsets of b in the stretch moved by delta
    int paired = 0;       // onsets of a with an onset of b in their band within the tolerance
    int hash_paired = 0;  // of those, the pairs with an equal hash
    // The most pairs with an equal hash at delta shifted by 0.1 to 20 s (worked out only
    // when the comparison gets that far).
    int repeat_hash_paired = 0;
    // hash_paired over the larger of onsets_a and onsets_b.
    double HashShare() const;
};

// Share of a stretch's onsets that must pair with an equal hash for the same recording,
// and by how much more than at any shift of 0.1 to 20 s.
constexpr double kSameRecordingShare = 0.4;
constexpr double kSameRecordingMargin = 0.2;
// Fewest onsets a stretch must hold (on the side with more) for the comparison to tell.
constexpr int kSameRecordingOnsets = 20;
// How far (ticks) from the given delta the pairing is searched.
constexpr int kSameRecordingSearch = 8;

// Compares a and b over a's times [from, to] (ticks) where both have onsets, b's time
// being a's plus about delta: the pairing that gives the most equal hashes within
// kSameRecordingSearch ticks of delta decides. They are the same recording when its
// pairs with an equal hash are at least kSameRecordingShare of the onsets of the stretch
// (on the side with more), and kSameRecordingMargin of them more than at any shift of
// 0.1 to 20 s, where two tracks that play one loop sample for sample pair it again.
RecordingComparison CompareRecordings(const RecordingOnsets& a, const RecordingOnsets& b,
                                      double delta, double from, double to);

// Whether a and b, the same recording by CompareRecordings over a's times [from, to] at
// delta, share each third of that stretch (where both have onsets) as well: at least half
// of kSameRecordingShare of a third's onsets paired with an equal hash, thirds of fewer
// than kSameRecordingOnsets onsets not judged. A recording that holds a part of another
// (an intro, a sample) and goes on with other music shares one part and not the rest.
bool SharedThroughout(const RecordingOnsets& a, const RecordingOnsets& b, double delta, double from,
                      double to);

}  // namespace match

#endif
