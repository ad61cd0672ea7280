// The quorvel program: adds references to a fingerprint index, identifies queries
// against it, compares two recordings, and decodes code strings. Its commands, one file
// each, and what they share: the inputs (audio files fingerprinted on worker threads, or
// JSON records), their codes, the index, the usage text and the exit statuses.
#ifndef QUORVEL_PROGRAMS_QUORVEL_COMMANDS_H
#define QUORVEL_PROGRAMS_QUORVEL_COMMANDS_H

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/worker_pool.h"
#include "job/code_records.h"
#include "match/index_store.h"
#include "match/matcher.h"

// Exit statuses of the program.
enum QuorvelStatus {
    kQuorvelOk = 0,            // everything done
    kQuorvelSomeFailed = 1,    // some files or records failed; the others were done
    kQuorvelUsage = 2,         // bad command line; what is wrong is printed
    kQuorvelIndexProblem = 3,  // the index is missing, empty (query), unusable or not one
    kQuorvelWriteFailed = 4    // a write failed: disk full, I/O error, standard output
};

// Runs the program with its arguments, reading "-" input from in, writing results to
// out (repaired to UTF-8; a failing write ends the program with kQuorvelWriteFailed) and
// messages to err; returns the exit status.
int quorvel_main(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

namespace cli {

// One command of the program, in the order of the usage text.
struct Command {
    const char* name;
    const char* synopsis;  // its lines of the list at the top of the usage text
    const char* help;      // its paragraph of the usage text
    // Runs the command with the arguments that follow its name; returns the exit status.
    int (*run)(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);
};

extern const Command kAdd;      // add.cpp
extern const Command kQuery;    // query.cpp
extern const Command kList;     // list.cpp
extern const Command kRemove;   // remove.cpp
extern const Command kStats;    // stats.cpp
extern const Command kCheck;    // check.cpp
extern const Command kBackup;   // backup.cpp
extern const Command kCompare;  // compare.cpp
extern const Command kDecode;   // decode.cpp
extern const Command kMonitor;  // monitor.cpp
extern const Command kServe;    // serve.cpp
#ifdef QUORVEL_HAS_CATALOGUE
extern const Command kFollow;  // follow.cpp
#endif

// Prints "quorvel: problem; see 'quorvel --help'" and the usage forms of the commands on
// err; returns kQuorvelUsage.
int Usage(std::ostream& err, const std::string& problem);
// The same for a mistake in the arguments of command: its usage forms, and its --help.
int Usage(std::ostream& err, const Command& command, const std::string& problem);

// text without the blanks, tabs and line ends at its two ends.
std::string Trim(const std::string& text);

// True when text is a whole number in strtod's form; value is the number.
bool ParseCount(const char* text, double& value);

// The value printed with a printf format ("%.3f"), never as a negative zero.
std::string Number(const char* format, double value);

// Why the audio file at path cannot be fingerprinted before it is even tried: "no such
// file", "is a directory, not an audio file", "is an empty file", or the system's reason
// it cannot be read; "" when none of these.
std::string FileProblem(const std::string& path);

// Why an argument that was given as a code string, and is not a valid one, may have been
// meant as a file: "is a file, not a code string", "is a directory, not a code string",
// or, when it names nothing but looks like a file name (it holds a "." or starts with
// "/", which no code string does), "no such file, and not a code string". "" when it
// names nothing and may well be a code string.
std::string NotACodeString(const std::string& argument);

// A write that failed: the index file could not be written (its disk is full, an I/O
// error). quorvel_main says so and exits with kQuorvelWriteFailed.
class WriteFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether an index error is a write that failed (SQLite's "database or disk is full"
// or "disk I/O error") rather than an index that cannot be used.
bool IsWriteFailure(const match::IndexError& error);

// One input of add or query: a name, and either a code string or an error.
struct Input {
    std::string name;
    std::string code;
    long code_count = -1;
    std::string error;
    double start_offset = 0;
    std::string metadata;  // a record's reference object ("" for none)
};

// The input of the record at place (counting from 1) of those read: a record without a
// name is named "(record PLACE)".
Input InputOfRecord(const match::CodeRecord& record, size_t place);

// Fingerprints files on the worker pool (the file job, whole files); results are taken
// in file order, each as soon as it is ready, while the workers go on with the next
// files. Files not taken when it is destroyed are not started.
class FileFingerprinter {
  public:
    explicit FileFingerprinter(const std::vector<std::string>& files);
    Input Get(size_t i) { return pool_.Take(static_cast<int>(i)); }

  private:
    WorkerPool<Input> pool_;
};

// The inputs of add or query: the files named, or the records read from in when the
// only argument is "-". A record without a name is named "(record N)", N counting from 1.
// Records are read up to where the text stops being JSON; when it does, the rest is one
// more input named "standard input", whose error says how much was skipped and why.
class Inputs {
  public:
    Inputs(const std::vector<std::string>& arguments, std::istream& in);
    size_t size() const { return fingerprinter_ ? files_.size() : records_.size(); }
    Input Get(size_t i) { return fingerprinter_ ? fingerprinter_->Get(i) : std::move(records_[i]); }

  private:
    std::vector<std::string> files_;
    std::vector<Input> records_;
    std::unique_ptr<FileFingerprinter> fingerprinter_;
};

// The codes of an input, or an error message in error (its own, the code string's,
// "count mismatch: ..." or "out of memory").
bool ParseInput(const Input& input, match::CodeSet& codes, std::string& error);

// A damaged-reference handler that prints the reference's line on err, as
// "quorvel: index PATH: reference ID (NAME) is damaged and left out: PROBLEM".
match::IndexStore::DamagedHandler DamagedWarnings(std::ostream& err);

// Opens the index file at path as an Index (made when missing if create is set; extra
// goes to the constructor after create), or says on err why it cannot be opened and
// gives null. Throws WriteFailure when making or bringing the file up to date fails to
// write.
template <typename Index, typename... Extra>
std::unique_ptr<Index> OpenIndex(const std::string& path, bool create, std::ostream& err,
                                 Extra&&... extra) {
    try {
        return std::unique_ptr<Index>(new Index(path, create, std::forward<Extra>(extra)...));
    } catch (const match::IndexError& error) {
        if (IsWriteFailure(error)) throw WriteFailure(error.what());
        err << "quorvel: " << error.what() << "\n";
        return nullptr;
    }
}

// Runs body, which reads the inputs and returns the status, and turns standard input that
// is not JSON records, or an index that fails on the way, into its message and status
// (a failed write of the index into WriteFailure).
template <typename Body>
int ReportingInputErrors(std::ostream& err, Body body) {
    try {
        return body();
    } catch (const match::JsonError& error) {
        err << "quorvel: standard input: " << error.what() << "\n";
        return kQuorvelSomeFailed;
    } catch (const match::IndexError& error) {
        if (IsWriteFailure(error)) throw WriteFailure(error.what());
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelIndexProblem;
    }
}

// The members of a match in the JSON lines of query and compare, from "score" to
// "same_recording".
std::string MatchJson(const match::Candidate& c);
// A JSON array of the references that hold the same recording.
std::string SameRecordingJson(const std::vector<match::SameRecordingReference>& same);

// What a query asks for: the matcher's options, and the confidence from which the first
// match counts as identified.
struct QuerySettings {
    match::MatchOptions options;
    double threshold = match::kAcceptConfidence;
    // Each match with why it was or was not identified (query --explain).
    bool explain = false;
};

// Sets the option of query called name ("--top", "--threshold") to value. Returns "" or
// what is wrong: "unknown option '--x'", or the BadValue message for a value the option
// does not take (--top takes 1 to 100, --threshold 0 to 1).
std::string SetQueryOption(const std::string& name, const std::string& value,
                           QuerySettings& settings);

// The ranked matches of a query's codes.
using Search =
    std::function<std::vector<match::Candidate>(const match::CodeSet&, const match::MatchOptions&)>;

// The metadata of a reference: the text of a JSON object, or "" for none.
using MetadataOf = std::function<std::string(int64_t id)>;

// The JSON object that query prints for one input, without its line end: the input's
// matches as search finds them, each with its reference's metadata, or its error, in
// which case failed is set.
std::string QueryLine(const Input& input, const QuerySettings& settings, const Search& search,
                      const MetadataOf& metadata_of, bool& failed);

}  // namespace cli

#endif
