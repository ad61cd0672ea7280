// FingerprintIndex: the C++ interface of the matcher. Opens an index file, adds
// references given as code strings, and identifies queries. The references are read
// from the file into memory when the index is opened; each query first reads the ones
// other processes have added since, and reads them all again after a removal. A
// reference whose stored onsets are damaged is left out, and reported once.
#ifndef QUORVEL_MATCH_FINGERPRINT_INDEX_H
#define QUORVEL_MATCH_FINGERPRINT_INDEX_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "match/code_parser.h"
#include "match/index_store.h"
#include "match/matcher.h"

namespace match {

class FingerprintIndex {
  public:
    // Opens the index file (made when missing if create is set; opened only to read
    // otherwise, until the first add). on_damaged, if given, is called once for each
    // damaged reference left out (DamagedReference::message is a line for the user).
    // Throws IndexError.
    explicit FingerprintIndex(const std::string& path, bool create = false,
                              IndexStore::DamagedHandler on_damaged = {});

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
    // Reads the references added since the last refresh; after a removal (by anyone),
    // all of them again.
    void Refresh();
    const MatchIndex& Matcher() const { return matcher_; }

    // The metadata of a candidate's reference (its id): "" when it has none.
    std::string Metadata(int64_t id) { return store_.Metadata(id); }
    // The damaged references left out so far, each once, in the order they were met.
    const std::vector<DamagedReference>& Damaged() const { return damaged_; }
    // The file itself: listing, removal, statistics, checks and backups.
    IndexStore& Store() { return store_; }

  private:
    IndexStore store_;
    MatchIndex matcher_;
    IndexStore::Version loaded_;  // what the matcher holds
    IndexStore::DamagedHandler on_damaged_;
    std::vector<DamagedReference> damaged_;
    std::set<int64_t> damaged_ids_;
};

}  // namespace match

#endif
