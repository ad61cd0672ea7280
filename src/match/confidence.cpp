#include "match/confidence.h"

#include <algorithm>
#include <cmath>

namespace match {

double Confidence(double score, double rival_score, double contrast, int query_onsets) {
    const double z =
        kConfidenceBias + kConfidenceScoreRatio * std::log((score + 1) / (rival_score + 1)) +
        kConfidenceContrast * contrast + kConfidenceScoreShare * score / std::max(1, query_onsets);
    return 1.0 / (1.0 + std::exp(-z));
}

void SetConfidences(std::vector<Candidate>& ranked, std::optional<double> runner_up_score) {
    for (size_t i = 0; i < ranked.size(); ++i) {
        double other = 0;
        if (runner_up_score) other = i == 0 ? *runner_up_score : ranked[0].score;
        const double rival = std::max(other, ranked[i].background);
        ranked[i].confidence =
            Confidence(ranked[i].score, rival, ranked[i].contrast, ranked[i].query_onsets);
    }
}

}  // namespace match
