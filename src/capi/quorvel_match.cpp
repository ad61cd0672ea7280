// The C interface of the fingerprint index: a thin layer over match::FingerprintIndex.
#include "capi/quorvel_match.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capi/capi_support.h"
#include "match/fingerprint_index.h"

// The handle given to callers. Code that touches index takes mutex first. Freeing the handle
// destroys the mutex without locking it, so no other call on the handle may still be running or
// start later.
struct quorvel_index {
    std::mutex mutex;  // one call at a time: a query refreshes the index in memory
    std::unique_ptr<match::FingerprintIndex> index;
};

// Each entry of matches points into the string of the same position in names, so names must stay
// unchanged once matches is filled, and both go together when the result is freed.
struct quorvel_matches {
    std::vector<std::string> names;
    std::vector<quorvel_match> matches;
};

using capi::Failure;
using capi::guarded;
using capi::require;

namespace {

// Runs body with the index's own errors turned into their statuses.
template <typename Body>
quorvel_status guarded_index(quorvel_error** error, Body body) {
    // Only the two index exceptions are translated here. Any other exception leaves the inner try
    // untouched and reaches guarded, as the new Failure does.
    return guarded(error, [&]() -> quorvel_status {
        try {
            return body();
        } catch (const match::IndexError& failure) {
            throw Failure(QUORVEL_ERROR_INDEX, failure.what());
        } catch (const match::CodeStringError& failure) {
            throw Failure(QUORVEL_ERROR_BAD_CODE_STRING,
                          std::string("Bad code string: ") + failure.what());
        }
    });
}

}  // namespace

quorvel_status quorvel_index_open(const char* path, int create, quorvel_index** index,
                                  quorvel_error** error) {
    // Cleared before anything can fail, so that after an error the caller holds NULL, which
    // quorvel_index_free accepts.
    if (index != nullptr) *index = nullptr;
    return guarded_index(error, [&] {
        require(path != nullptr && index != nullptr, "path and index must not be NULL");
        std::unique_ptr<quorvel_index> opened(new quorvel_index);
        // If the constructor throws, opened still owns the half-made handle and deletes it; *index
        // is set only after success.
        opened->index.reset(new match::FingerprintIndex(path, create != 0));
        *index = opened.release();
        return QUORVEL_OK;
    });
}

void quorvel_index_free(quorvel_index* index) { delete index; }

size_t quorvel_index_size(quorvel_index* index) {
    if (index == nullptr) return 0;
    try {
        std::lock_guard<std::mutex> lock(index->mutex);
        // Picks up references that other processes have added before counting. There is no error
        // parameter, so a failure here gives 0, the same answer as an empty index.
        index->index->Refresh();
        return index->index->Size();
    } catch (...) {
        return 0;
    }
}

quorvel_status quorvel_index_add(quorvel_index* index, const char* name, const char* code_string,
                                 int start_offset_seconds, long long* id, quorvel_error** error) {
    return guarded_index(error, [&] {
        require(index != nullptr && name != nullptr && code_string != nullptr,
                "index, name and code string must not be NULL");
        // A reference without codes could never be found: the pipeline writes "" for
        // fewer than 3 codes, and that is no reference.
        match::CodeSet codes = match::ParseCodeString(code_string);
        if (codes.code_count == 0) {
            throw Failure(QUORVEL_ERROR_BAD_CODE_STRING,
                          std::string("Bad code string: it holds no codes (the code string of "
                                      "fewer than 3 codes is empty); nothing added as ") +
                              name);
        }
        // Taken after the code string is parsed and checked, so a long or bad string does not hold
        // up other calls on this index.
        std::lock_guard<std::mutex> lock(index->mutex);
        // A batch of one reference, so the first id returned is its id.
        const long long added = index->index
                                    ->AddBatch({match::IndexStore::NewReference(
                                        name, std::move(codes), start_offset_seconds)})
                                    .front();
        if (id != nullptr) *id = added;
        return QUORVEL_OK;
    });
}

quorvel_status quorvel_index_query(quorvel_index* index, const char* code_string,
                                   int start_offset_seconds, size_t top, quorvel_matches** matches,
                                   quorvel_error** error) {
    if (matches != nullptr) *matches = nullptr;
    return guarded_index(error, [&] {
        require(index != nullptr && code_string != nullptr && matches != nullptr,
                "index, code string and matches must not be NULL");
        match::MatchOptions options;
        // Capped before the cast because size_t can exceed int: a top of 5000000000 becomes
        // 1000000 instead of being narrowed to some unrelated number.
        options.top = top > 1000000 ? 1000000 : static_cast<int>(top);
        options.query_start = start_offset_seconds;
        std::vector<match::Candidate> found;
        {
            // The lock covers the refresh, the size check and the query as one step; the result is
            // then built from the local found without it.
            std::lock_guard<std::mutex> lock(index->mutex);
            index->index->Refresh();
            if (index->index->Size() == 0) {
                throw Failure(QUORVEL_ERROR_INDEX, "the index is empty: add references first");
            }
            found = index->index->Query(std::string(code_string), options);
        }
        std::unique_ptr<quorvel_matches> result(new quorvel_matches);
        result->names.reserve(found.size());
        // All names are stored before the first c_str() is taken below. A string that moves when
        // the vector grows may take its characters with it, which would leave earlier pointers
        // dangling.
        for (const match::Candidate& candidate : found) result->names.push_back(candidate.name);
        for (size_t i = 0; i < found.size(); ++i) {
            const match::Candidate& c = found[i];
            // The values follow the order of the fields in the header's struct; a field added or
            // moved there must be matched here.
            result->matches.push_back(quorvel_match{c.id, result->names[i].c_str(), c.score,
                                                    c.confidence, c.offset, c.scale});
        }
        *matches = result.release();
        return QUORVEL_OK;
    });
}

size_t quorvel_matches_count(const quorvel_matches* matches) {
    return matches != nullptr ? matches->matches.size() : 0;
}

const quorvel_match* quorvel_matches_data(const quorvel_matches* matches) {
    // data() of an empty vector need not be null, so the empty case is tested to keep the promised
    // NULL.
    return matches != nullptr && !matches->matches.empty() ? matches->matches.data() : nullptr;
}

void quorvel_matches_free(quorvel_matches* matches) { delete matches; }

double quorvel_accept_confidence(void) { return match::kAcceptConfidence; }
