// The JSON records of file jobs, as quorvel-codegen prints them and the Java entry point
// returns them: a success record with the metadata and the code string, or an error
// record. match::ReadCodeRecords (job/code_records.h) reads them back.
#ifndef QUORVEL_JOB_RECORD_JSON_H
#define QUORVEL_JOB_RECORD_JSON_H

#include <string>

struct FileJobResult;
struct codegen_response_t;

// The JSON text of a job's result: the error record when its error is set, the success
// record otherwise.
std::string RecordJson(const FileJobResult& result);

// The JSON text of a record, allocated with malloc: the record's own error text for an
// error record (so it is freed once, as the JSON text), a new text otherwise.
char* make_json_string(codegen_response_t* response);

// A JSON error record {"error":..., "tag":..., "metadata":{"filename":...}} with the
// message and file name escaped, allocated with malloc at its exact size. Throws
// std::bad_alloc when no memory can be had.
char* make_error_json(const char* message, int tag, const char* filename);

// The text made safe for a JSON string value: control bytes dropped, double quote and
// backslash escaped, every other byte kept.
std::string escape(const std::string& text);

#endif
