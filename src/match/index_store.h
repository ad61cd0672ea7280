// IndexStore: the references of an index in one SQLite file (write-ahead log, so that
// any number of readers may read while one writer adds). A reference is one row holding
// its name, the start offset its codes were made with, and its onsets packed: per band
// the onset count, the first time and the time steps as varints, then every real hash in
// 20 bits (the filler codes are implied).
#ifndef QUORVEL_MATCH_INDEX_STORE_H
#define QUORVEL_MATCH_INDEX_STORE_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "match/code_parser.h"

struct sqlite3;

namespace match {

// Any failure of the index file: cannot open, not an index, SQLite error.
class IndexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The packed form of a reference's onsets, and back. UnpackOnsets throws
// CodeStringError for bytes that are not such a packing.
std::string PackOnsets(const CodeSet& codes);
CodeSet UnpackOnsets(const std::string& packed);

class IndexStore {
  public:
    // Opens the index file; with create, makes it (and its tables) when missing.
    // Throws IndexError.
    IndexStore(const std::string& path, bool create);
    ~IndexStore();
    IndexStore(const IndexStore&) = delete;
    IndexStore& operator=(const IndexStore&) = delete;

    struct NewReference {
        std::string name;
        CodeSet codes;
        double start_offset = 0;  // seconds of the recording at which its codes start
    };
    // Adds the references in one transaction: either all of them are stored or none.
    // after_row, if given, runs after each row is written, inside the transaction.
    // Returns the new ids in order.
    std::vector<int64_t> AddBatch(const std::vector<NewReference>& refs,
                                  const std::function<void(size_t)>& after_row = {});

    // Calls visit(id, name, start_offset, codes) for every reference with an id above
    // after, in id order, from one consistent snapshot; returns the largest id seen
    // (after if none).
    int64_t LoadSince(
        int64_t after,
        const std::function<void(int64_t, const std::string&, double, CodeSet&&)>& visit);

    int64_t Count();
    int64_t LastId();
    const std::string& Path() const { return path_; }

  private:
    void Exec(const char* sql);
    int Format();  // the format number the file records, -1 when it records none
    [[noreturn]] void Fail(const std::string& what);
    sqlite3* db_ = nullptr;
    std::string path_;
};

}  // namespace match

#endif
