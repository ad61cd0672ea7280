#include "match/fingerprint_index.h"

namespace match {

FingerprintIndex::FingerprintIndex(const std::string& path, bool create,
                                   IndexStore::DamagedHandler on_damaged)
    : store_(path, create), on_damaged_(std::move(on_damaged)) {
    Refresh();
}

void FingerprintIndex::Refresh() {
    const IndexStore::Version now = store_.CurrentVersion();
    if (now == loaded_) return;
    // The matcher cannot forget a reference: after a removal it is built anew, which is
    // what opening the index costs. Removals are rare next to queries and adds.
    if (now.removals != loaded_.removals) {
        matcher_ = MatchIndex();
        loaded_ = IndexStore::Version{0, now.removals};
    }
    // References are handed to the matcher a chunk at a time: it reads a chunk on every
    // core, and the codes of only one chunk are held at once.
    constexpr size_t kChunk = 1024;
    std::vector<ReferenceCodes> chunk;
    loaded_.last_id = store_.LoadSince(
        loaded_.last_id,
        [&](int64_t id, const std::string& name, double start_offset, CodeSet&& codes) {
            chunk.push_back({id, name, std::move(codes), start_offset});
            if (chunk.size() == kChunk) {
                matcher_.AddAll(chunk);
                chunk.clear();
            }
        },
        [&](const DamagedReference& damaged) {
            if (!damaged_ids_.insert(damaged.id).second) return;
            damaged_.push_back(damaged);
            if (on_damaged_) on_damaged_(damaged);
        });
    matcher_.AddAll(chunk);
    matcher_.Prepare();
}

int64_t FingerprintIndex::Add(const std::string& name, const std::string& code_string,
                              double start_offset) {
    return AddBatch({{name, ParseCodeString(code_string), start_offset}}).front();
}

std::vector<int64_t> FingerprintIndex::AddBatch(
    const std::vector<std::pair<std::string, std::string>>& refs) {
    std::vector<IndexStore::NewReference> parsed;
    parsed.reserve(refs.size());
    for (const auto& ref : refs) parsed.push_back({ref.first, ParseCodeString(ref.second)});
    return AddBatch(parsed);
}

std::vector<int64_t> FingerprintIndex::AddBatch(const std::vector<IndexStore::NewReference>& refs) {
    return store_.AddBatch(refs);
}

std::vector<Candidate> FingerprintIndex::Query(const std::string& code_string,
                                               const MatchOptions& options) {
    return Query(ParseCodeString(code_string), options);
}

std::vector<Candidate> FingerprintIndex::Query(const CodeSet& codes, const MatchOptions& options) {
    Refresh();
    return matcher_.Query(codes, options);
}

}  // namespace match
