/*
 * Turns a candidate's scores into a confidence between 0 and 1, a logistic function of a weighted
 * sum of terms. The rival's score is one input, so SetConfidences settles each candidate's rival
 * before it computes the confidence.
 */
#include "match/confidence.h"

#include <algorithm>
#include <cmath>

namespace match {

ConfidenceTerms TermsOf(double score, double rival_score, double repeat_background,
                        int query_onsets, int aligned, int chained, int repeat_chained) {
    ConfidenceTerms t;
    const double onsets = std::max(1, query_onsets);
    // Adding 1 to both scores keeps the ratio finite for a rival of 0: 7 against 0 gives ln 8,
    // about 2.08, before the cap. Equal scores give 0, a stronger rival a negative term.
    t.rival_ratio = std::min(kConfidenceRivalCap, std::log((score + 1) / (rival_score + 1)));
    t.excess_share = std::max(0.0, score - repeat_background) / onsets;
    t.chained_excess =
        std::max(0, chained - repeat_chained) / static_cast<double>(std::max(1, aligned));
    t.score_share = std::max(0.0, score) / onsets;
    t.z = kConfidenceBias + kConfidenceRival * t.rival_ratio +
          kConfidenceExcessShare * t.excess_share + kConfidenceChainedExcess * t.chained_excess +
          kConfidenceScoreShare * t.score_share;
    return t;
}

ConfidenceTerms TermsOf(const Candidate& c) {
    return TermsOf(c.score, c.rival.score, c.repeat_background, c.query_onsets, c.aligned_onsets,
                   c.chained, c.repeat_chained);
}

double Confidence(const Candidate& candidate) {
    return 1.0 / (1.0 + std::exp(-TermsOf(candidate).z));
}

double Confidence(double score, double rival_score, double /*contrast*/, int query_onsets) {
    // Fields not set here keep Candidate's defaults, and the contrast has no effect.
    Candidate c;
    c.score = score;
    c.rival.score = rival_score;
    c.query_onsets = query_onsets;
    return Confidence(c);
}

void SetConfidences(std::vector<Candidate>& ranked, const std::optional<Candidate>& runner_up) {
    for (size_t i = 0; i < ranked.size(); ++i) {
        Candidate& c = ranked[i];
        const Candidate* other = i == 0 ? (runner_up ? &*runner_up : nullptr) : &ranked[0];
        c.rival = Rival();
        // The higher of the other score and the background becomes the rival, a tie going to the
        // candidate: with a background of 5, a score of 8 is the rival, but a score of 3 leaves
        // the background.
        if (other && other->score >= c.background) {
            c.rival.kind = Rival::Kind::kCandidate;
            c.rival.score = other->score;
            c.rival.id = other->id;
            c.rival.name = other->name;
            c.rival.aligned_onsets = other->aligned_onsets;
            c.rival.hash_onsets = other->hash_onsets;
            c.rival.bands = other->band_evidence;
        } else {
            c.rival.kind = Rival::Kind::kBackground;
            c.rival.score = c.background;
        }
        c.confidence = Confidence(c);
    }
}

}  // namespace match
