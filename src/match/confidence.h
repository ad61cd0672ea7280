// Confidence: the calibrated probability that a ranked candidate is the right answer
// (Confidence in match/matcher.h), a logistic model of its score, its rival's score, its
// contrast and the query's onsets.
//
// The constants were fitted by maximum likelihood with bench/match-calibrate.py (which
// prints them; copy them here when the matcher's evidence changes) on the identification
// corpus that bench/match-corpus.py builds: 225 queries (30 s MP3, noisy MP3, 15 s AAC,
// +2 % tempo two ways, unknown tracks) against 43 references, and as many "left out"
// queries (the candidates of a known query but the true one) weighing as much as the
// unknown ones. The score alone says little there: long references with a rhythm like
// the query's reach high scores too. What tells is how many times its rival's score the
// candidate's is (the runner-up's in a large index; in a small one the candidate shifted
// may score higher), the contrast of its alignment and the share of the query's onsets
// its score accounts for. Small indexes are part of the fit: each known query also
// against 6 references drawn at random, with and without its own.
#ifndef QUORVEL_MATCH_CONFIDENCE_H
#define QUORVEL_MATCH_CONFIDENCE_H

#include <optional>
#include <vector>

#include "match/matcher.h"

namespace match {

// z = bias + score_ratio * log((score + 1) / (rival + 1)) + contrast * contrast
//       + score_share * score / query onsets; confidence = 1 / (1 + exp(-z)).
constexpr double kConfidenceBias = -5.5746;
constexpr double kConfidenceScoreRatio = 7.6392;
constexpr double kConfidenceContrast = 0.0493;
constexpr double kConfidenceScoreShare = 5.6564;

// Sets the confidence of candidates ranked best first, with their backgrounds set. The
// rival of each is the best other candidate aligned (the runner-up for the first, none
// when it was aligned alone; the first for the others), or its own background when that
// is higher (as in an index of few references). runner_up_score: the score of the
// second best candidate aligned, when there was one (it need not be among the ranked).
void SetConfidences(std::vector<Candidate>& ranked, std::optional<double> runner_up_score);

}  // namespace match

#endif
