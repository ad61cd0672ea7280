// IndexStore: the references of an index in one SQLite file (write-ahead log, so that
// any number of readers may read while one writer adds). A reference is one row holding
// its name, the start offset its codes were made with, its metadata (a JSON object, or
// none), the seconds of audio it covers, and its onsets packed: per band the onset count,
// the first time and the time steps as varints, then every real hash in 20 bits (the
// filler codes are implied).
//
// The file is marked as an index by its SQLite application id and by the format number
// in its table quorvel_index; a file that is neither an index nor empty is refused and
// left untouched. An index opened without create is opened only to read, so that users
// who may only read it can query it (on read-only media too); the first change made
// through it reopens it for writing. A store that has written checkpoints the log into
// the main file when it closes, so that a copy of the main file alone holds everything.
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

// Metadata given for a reference that is not the text of a JSON object.
class MetadataError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The packed form of a reference's onsets, and back. UnpackOnsets throws
// CodeStringError for bytes that are not such a packing.
std::string PackOnsets(const CodeSet& codes);
CodeSet UnpackOnsets(const std::string& packed);

// The seconds of audio that codes made with this start offset cover: from the start
// offset to their latest onset (0 for no onsets).
double CodedSeconds(const CodeSet& codes, double start_offset);

// A stored reference whose onsets cannot be read back.
struct DamagedReference {
    int64_t id = 0;
    std::string name;
    std::string problem;  // what is wrong with its stored onsets
    std::string message;  // one line for the user: "index PATH: reference ID (NAME) ..."
};

class IndexStore {
  public:
    // The format number this code writes. Format 2 added each reference's start offset;
    // format 3 its metadata and seconds of audio, the count of removals and the largest id
    // ever given (columns removals and high_id of quorvel_index), and the application id.
    // Formats 1 and 2 are read as they are and brought up to this one in place by the
    // first change; newer ones are refused.
    static constexpr int kFormatVersion = 3;

    // Opens the index file. With create, a missing or empty file becomes an index, and an
    // index of an older format is brought up to date (when the file may be written).
    // Without create the file is opened only to read. Throws IndexError when the file
    // cannot be opened, is neither an index nor empty, or has a newer format.
    IndexStore(const std::string& path, bool create);
    ~IndexStore();
    IndexStore(const IndexStore&) = delete;
    IndexStore& operator=(const IndexStore&) = delete;

    struct NewReference {
        NewReference() = default;
        NewReference(std::string name_, CodeSet codes_, double start_offset_ = 0,
                     std::string metadata_ = std::string(), double seconds_ = -1)
            : name(std::move(name_)),
              codes(std::move(codes_)),
              start_offset(start_offset_),
              metadata(std::move(metadata_)),
              seconds(seconds_) {}
        std::string name;
        CodeSet codes;
        double start_offset = 0;  // seconds of the recording at which its codes start
        std::string metadata;     // the text of a JSON object, or "" for none
        double seconds = -1;      // seconds of audio; below 0: CodedSeconds of the codes
    };
    // Adds the references in one transaction: either all of them are stored or none.
    // after_row, if given, runs after each row is written, inside the transaction.
    // Returns the new ids in order; an id is never given twice, removed ones included.
    // Throws MetadataError (before anything is written) for metadata that is not a JSON
    // object; it is stored without the white space between its tokens.
    std::vector<int64_t> AddBatch(const std::vector<NewReference>& refs,
                                  const std::function<void(size_t)>& after_row = {});

    using DamagedHandler = std::function<void(const DamagedReference&)>;
    // Calls visit(id, name, start_offset, codes) for every reference with an id above
    // after, in id order, from one consistent snapshot; returns the largest id seen
    // (after if none). A reference whose onsets cannot be read is skipped and handed to
    // damaged (if given) instead.
    int64_t LoadSince(
        int64_t after,
        const std::function<void(int64_t, const std::string&, double, CodeSet&&)>& visit,
        const DamagedHandler& damaged = {});

    // What readers compare to know whether to read again: the largest id, and the number
    // of removals made so far (which only grows).
    struct Version {
        int64_t last_id = 0;
        int64_t removals = 0;
        bool operator==(const Version& other) const {
            return last_id == other.last_id && removals == other.removals;
        }
    };
    Version CurrentVersion();

    struct ReferenceInfo {
        int64_t id = 0;
        std::string name;
        double start_offset = 0;
        std::string metadata;  // "" for none
        double seconds = 0;    // of audio
    };
    // Every reference, in id order (without its onsets).
    std::vector<ReferenceInfo> List();
    // The metadata of reference id: "" when it has none or there is no such reference.
    std::string Metadata(int64_t id);

    // Removes reference id; false when there is none. Readers see it gone at their next
    // refresh.
    bool Remove(int64_t id);
    // Removes every reference of this name, in one transaction; returns their ids.
    std::vector<int64_t> RemoveByName(const std::string& name);

    struct Statistics {
        int64_t references = 0;
        double hours = 0;             // of audio
        int64_t file_bytes = 0;       // of the index (its pages, once checkpointed)
        double bytes_per_second = 0;  // file bytes per second of audio (0 with no audio)
    };
    Statistics Stats();

    struct CheckReport {
        std::vector<DamagedReference> damaged;
        std::vector<std::string> file_problems;  // SQLite's quick check ("ok" is none)
        bool removed = false;                    // the damaged references were removed
    };
    // Reads every reference back and reports those whose onsets are damaged; with remove,
    // removes them (in one transaction).
    CheckReport Check(bool remove);

    // A change of the catalogue that this file follows (see catalogue/follower.h): a
    // reference to add under the catalogue's id, or the id of one to remove. An add whose
    // reference the catalogue no longer holds (removed by a later change) has present
    // false and adds nothing.
    struct FollowedChange {
        int64_t id = 0;
        bool remove = false;
        bool present = true;
        std::string name;
        std::string packed_onsets;  // PackOnsets
        double start_offset = 0;
        std::string metadata;  // compact JSON object text, or ""
        double seconds = 0;
    };
    // The catalogue a file follows, the last of its changes applied and that change's
    // mark (what tells it from another change of that id); "", 0 and "" for a file that
    // follows none.
    struct FollowPosition {
        std::string catalogue;
        int64_t last_change = 0;
        std::string mark;
    };
    FollowPosition Followed();
    // Applies changes from + 1 to to of the catalogue, in order and in one transaction
    // that also records to (with its mark) as the last change applied: the references and
    // the position never disagree, whatever stops the process. Returns false, having changed
    // nothing, when the file is not at change from (another follower moved it). Throws IndexError
    // when the file follows another catalogue, or holds references of its own and follows
    // none yet. Once a file follows a catalogue, AddBatch, Remove and RemoveByName refuse
    // it: its ids are the catalogue's.
    bool ApplyFollowed(const std::string& catalogue, int64_t from, int64_t to,
                       const std::string& mark, const std::vector<FollowedChange>& changes);

    // Writes a copy of the index to destination with SQLite's online backup, from one
    // snapshot (the index may be read and written meanwhile). Refuses (IndexError) an
    // existing destination unless overwrite is set; a new destination appears only once
    // it is whole.
    void Backup(const std::string& destination, bool overwrite = false);

    int64_t Count();
    int64_t LastId();
    const std::string& Path() const { return path_; }
    // The format the file records (0 while it holds no tables yet).
    int FileFormat() const { return format_; }
    // Whether the file is read as immutable (read-only media without its log files).
    bool Immutable() const { return immutable_; }

  private:
    void CreateFile();
    void Open(bool write);
    bool Readable();
    void Connect(bool write);
    int FirstRead();
    void RefuseOtherDatabase();
    void KeepLogFiles();
    void Probe();
    void Writable();
    void Initialize();
    void Migrate();
    void Begin();
    void Commit();
    void RemoveIds(const std::vector<int64_t>& ids);
    bool HasFollowTable();
    void RefuseFollower();
    void Exec(const char* sql);
    [[noreturn]] void Fail(const std::string& what);
    std::string Column(const char* name, int since_format, const char* otherwise) const;
    void ValidateMetadata(const std::vector<NewReference>& refs, std::vector<std::string>& compact);
    DamagedReference Damaged(int64_t id, const std::string& name, const std::string& problem) const;

    sqlite3* db_ = nullptr;
    std::string path_;
    bool writable_ = false;   // the connection may write
    bool immutable_ = false;  // opened with immutable=1
    bool wrote_ = false;      // something was committed through this connection
    int format_ = 0;          // 0: no tables yet
};

// The metadata of each reference as an index stores it: without white space between its
// tokens ("" for none). Throws MetadataError for a text that is not a JSON object.
std::vector<std::string> CompactMetadata(const std::vector<IndexStore::NewReference>& refs);

}  // namespace match

#endif
