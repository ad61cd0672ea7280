// Reads the JSON records that quorvel-codegen prints: a JSON array of records, or one
// record per line. Each record gives a file name and its code string, or an error.
// job/record_json.h writes them.
#ifndef QUORVEL_JOB_CODE_RECORDS_H
#define QUORVEL_JOB_CODE_RECORDS_H

#include <stdexcept>
#include <string>
#include <vector>

namespace match {

struct CodeRecord {
    std::string name;            // metadata.filename
    std::string code;            // the code string ("" for fewer than 3 codes)
    long code_count = -1;        // -1 when the record has none
    double start_offset = 0;     // metadata.start_offset: seconds the codes' times start at
    double samples_decoded = 0;  // metadata.samples_decoded (mono samples at 11025 Hz)
    std::string error;           // set for an error record, or for a record that is not one
};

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

}  // namespace match

#endif
