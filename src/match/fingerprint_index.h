// FingerprintIndex: the C++ interface of the matcher. Opens an index file, adds
// references given as code strings, and identifies queries. The references are read
// from the file into memory when the index is opened; each query first reads the ones
// other processes have added since.
#ifndef QUORVEL_MATCH_FINGERPRINT_INDEX_H
#define QUORVEL_MATCH_FINGERPRINT_INDEX_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "match/code_parser.h"
#include "match/index_store.h"
#include "match/matcher.h"

namespace match {

class FingerprintIndex {
  public:
    // Opens the index file (made when missing if create is set). Throws IndexError.
    explicit FingerprintIndex(const std::string& path, bool create = false);

    // Adds one reference, whose codes were made with this start offset (seconds);
    // throws CodeStringError for a bad code string.
    int64_t Add(const std::string& name, const std::string& code_string, double start_offset = 0);
    // Adds references (name, code string; start offset 0) in one transaction; every
    // code string is parsed first, so a bad one adds nothing.
    std::vector<int64_t> AddBatch(const std::vector<std::pair<std::string, std::string>>& refs);
    std::vector<int64_t> AddBatch(const std::vector<IndexStore::NewReference>& refs);

    // Ranked candidates for a code string, best first.
    std::vector<Candidate> Query(const std::string& code_string, const MatchOptions& options = {});
    std::vector<Candidate> Query(const CodeSet& codes, const MatchOptions& options = {});

    // References in the index (as of the last refresh).
    size_t Size() const { return matcher_.Size(); }
    // Reads the references added since the last refresh.
    void Refresh();
    const MatchIndex& Matcher() const { return matcher_; }

  private:
    IndexStore store_;
    MatchIndex matcher_;
    int64_t loaded_up_to_ = 0;
};

}  // namespace match

#endif
