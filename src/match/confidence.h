// Confidence: the calibrated probability that a ranked candidate is the right answer
// (Confidence in match/matcher.h), a logistic model of how its score stands against its
// rival's and against its own repeats, and of how much of the query it accounts for.
//
// The constants were fitted by maximum likelihood with bench/match-calibrate.py (which
// prints them; copy them here when the matcher's evidence changes) on the identification
// corpus that bench/match-corpus.py builds: 225 queries (30 s MP3, noisy MP3, 15 s AAC,
// +2 % tempo two ways, unknown tracks) against 43 references, and the known queries
// asked of real indexes that bench/match-holdout.py builds: each reference left out of
// the index, and small indexes of 6 references drawn at random without the query's own
// and with it (3 of each per reference). A wrong answer of those weighs 6 times a real
// query, so that the fit rather loses a weak right answer than accepts a wrong one. The
// score alone says little there: long references with a rhythm like the query's reach
// high scores too, and tracks built on one loop line up with each other wherever the
// loop plays. What tells is how many times its rival's score the candidate's is (the
// best other recording's in a large index; in a small one the candidate shifted a
// little may score higher), what its alignment shows beyond the best alignment of the
// same reference with the query shifted by 0.1 to 20 s (a loop lines up again a bar
// later, a recording with itself does not, or less: the score beyond that repeat's, as
// a share of the query's onsets, and the aligned onsets in successive pairs beyond the
// repeat's, as a share of the aligned ones), and how much of the query its score
// accounts for.
#ifndef QUORVEL_MATCH_CONFIDENCE_H
#define QUORVEL_MATCH_CONFIDENCE_H

#include <optional>
#include <vector>

#include "match/matcher.h"

namespace match {

// z = bias + rival * min(log((score + 1) / (rival score + 1)), kConfidenceRivalCap)
//       + excess_share * max(0, score - repeat background) / query onsets
//       + chained_excess * max(0, chained - repeat chained) / aligned
//       + score_share * max(0, score) / query onsets;
// confidence = 1 / (1 + exp(-z)). Beyond the cap the rival ratio says no more. The
// excesses are what the alignment shows beyond its best repeat: a loop that two tracks
// share lines up, chains and hashes as well a bar later, the recording itself does not.
// Nothing in the model counts evidence that a repeat has as well: a query that is
// mostly a loop gets its confidence from what is not the loop.
// The last term is how much of the query the candidate accounts for at all: in an index
// of few references the best other one is weak, and a wrong candidate that merely
// stands out from it and from its repeats still explains little of the query.
constexpr double kConfidenceBias = -12.8382;
constexpr double kConfidenceRival = 8.7738;
constexpr double kConfidenceRivalCap = 0.5;
constexpr double kConfidenceExcessShare = 45.1230;
constexpr double kConfidenceChainedExcess = 15.9956;
constexpr double kConfidenceScoreShare = 5.9589;

// The features of the model for one candidate, and z.
struct ConfidenceTerms {
    double rival_ratio = 0;     // log((score + 1) / (rival score + 1)), capped
    double excess_share = 0;    // (score - repeat background) / query onsets, at least 0
    double chained_excess = 0;  // (chained - repeat chained) / aligned onsets, at least 0
    double score_share = 0;     // score / query onsets, at least 0
    double z = 0;
};
ConfidenceTerms TermsOf(double score, double rival_score, double repeat_background,
                        int query_onsets, int aligned, int chained, int repeat_chained);
ConfidenceTerms TermsOf(const Candidate& candidate);

// Sets the rival and the confidence of candidates ranked best first (each a different
// recording), with their backgrounds set. The rival of each is the best other candidate
// aligned (runner_up for the first, when there was one; the first for the others), or
// its own background when that is higher (as in an index of few references).
void SetConfidences(std::vector<Candidate>& ranked, const std::optional<Candidate>& runner_up);

}  // namespace match

#endif
