// Reads the JSON records that quorvel-codegen prints: a JSON array of records, or one
// record per line. Each record gives a file name and its code string, or an error.
// job/record_json.h writes them. The metadata a record carries is checked here, so that
// what reaches an index is a name, a usable start offset and codes of this version.
#ifndef QUORVEL_JOB_CODE_RECORDS_H
#define QUORVEL_JOB_CODE_RECORDS_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace match {

struct CodeRecord {
    std::string name;            // metadata.filename
    std::string code;            // the code string ("" for fewer than 3 codes)
    long code_count = -1;        // -1 when the record has none
    double start_offset = 0;     // metadata.start_offset: seconds the codes' times start at
    double samples_decoded = 0;  // metadata.samples_decoded (mono samples at 11025 Hz)
    // The record's "reference" member: the metadata an index keeps with the reference
    // (title, artist, an id of another catalogue, ...), a JSON object written without
    // white space ("" when the record has none).
    std::string reference;
    // Set for an error record, for a value that is not a record, and for a record whose
    // metadata cannot be used (no file name, a start offset out of range, codes of
    // another version, a code_count that is not a count, a reference that is not an
    // object or is longer than kMaxReferenceMetadataBytes).
    std::string error;
};

// The largest start offset a record may give, in seconds, either way from 0. A code's
// time is a 32-bit count of 23 ms units from the start offset, so this is the span the
// times can reach (about 3.1 years); an offset beyond it places the codes where no code
// time of a recording could. Negative offsets are allowed because quorvel-codegen writes
// the start it was given, and a negative start within the file's length gives codes.
constexpr double kMaxStartOffsetSeconds = 4294967295.0 * 0.023;

// The most bytes of JSON text that the metadata of one reference may take.
constexpr size_t kMaxReferenceMetadataBytes = 65536;

// Text that is not JSON at all; what() gives the byte position and the reason.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The records of text, in order. Throws JsonError when the text is not a sequence of
// JSON values or one array of them; a value that is not a record with a code becomes
// a record with error set.
std::vector<CodeRecord> ReadCodeRecords(const std::string& text);

// The same, where a JSON string stands for a bare code string: a record with that code,
// no code count, and its place among the values read (1 for the first) as its name.
std::vector<CodeRecord> ReadCodeRecordsOrStrings(const std::string& text);

// What ReadCompleteCodeRecords made of a text.
struct CodeRecordsRead {
    std::vector<CodeRecord> records;  // every complete record, in order
    // The bytes of the text that were read: all of them, or those up to the end of the
    // last complete value before the fault.
    size_t read_bytes = 0;
    std::string fault;  // "" when all the text was read; else the JsonError text
    // The fault is that the text ends inside a value or an array: an output cut short
    // (quorvel-codegen interrupted in the middle of a record, or after its comma).
    bool cut = false;
};

// The records of text up to the first place where it stops being JSON: like
// ReadCodeRecords, but instead of throwing it keeps the complete records before the
// fault (each record of an array is complete once its closing brace is read) and says
// where and why it stopped.
CodeRecordsRead ReadCompleteCodeRecords(const std::string& text);

// Metadata of references by name: a sequence of JSON objects (one per line, say)
// {"name":NAME,"metadata":{...}}, each as (name, its metadata object written as a
// record's reference), in order. Throws JsonError for text that is not such a sequence,
// or for metadata that is not an object or is longer than kMaxReferenceMetadataBytes.
std::vector<std::pair<std::string, std::string>> ReadNamedMetadata(const std::string& text);

}  // namespace match

#endif
