// The file job: decodes a named audio file (external decoder or in process), runs the
// pipeline on its samples as they are decoded, and reports the result as a JSON record.
//
// Inside the project a job is RunFileJob, whose FileJobResult is written as a record by
// RecordJson (job/record_json.h). codegen_file and codegen_response_t are the same job
// for outside callers, with its record allocated as they have always released it.
#ifndef QUORVEL_JOB_CODEGEN_FILE_H
#define QUORVEL_JOB_CODEGEN_FILE_H

#include <optional>
#include <string>

#include "job/record_json.h"

class Codegen;

// Which decoder a file job reads the audio with. External runs the decoder program in a
// child process (the default everywhere: a crash in a decoder cannot take the caller
// with it); InProcess decodes with the decoder's libraries inside this process, giving
// the same samples without starting a program, and falls back to the external decoder for
// a file it cannot decode exactly as the program would.
enum class DecoderSource { External, InProcess };

// True when this build has the in-process decoder (input/in_process_decoder.cpp).
bool in_process_decoder_available();

// The result of one file job.
struct FileJobResult {
    // Set when the job has no fingerprint to give: the message of its error record
    // ("could not decode"). Only filename and tag are meaningful then.
    std::optional<std::string> error;
    std::string filename;
    int start_offset = 0;
    int duration = 0;
    int tag = 0;
    // Seconds of wall time from the start of the job until the decoder gave its last
    // sample; the pipeline runs on the samples meanwhile, and a pipeline slower than the
    // decoder would hold it back.
    double decode_time = 0.0;
    // Seconds the pipeline itself worked, on every piece during the decoding and on the
    // end of the signal after it: mostly within decode_time.
    double codegen_time = 0.0;
    int samples_decoded = 0;  // mono samples at 11025 Hz
    std::string code_string;  // empty for fewer than 3 codes
    int code_count = 0;
};

// Runs one job on the file at the path filename (up to its first NUL byte): the excerpt
// of duration seconds (0: to the end) from start_offset seconds. A file that gives no
// samples gives a result with error set. Pipeline failures propagate (std::runtime_error,
// for example "File was too big\n") after the job has released everything it holds.
FileJobResult RunFileJob(const char* filename, int start_offset, int duration, int tag,
                         DecoderSource decoder = DecoderSource::External);

// Result of one file job, obtained with malloc and released with free by its consumer,
// who also deletes codegen. When error is set only error and codegen (null) are valid.
struct codegen_response_t {
    char* error;
    char* filename;
    int start_offset;
    int duration;
    int tag;
    double decode_time;
    double codegen_time;
    int samples_decoded;
    Codegen* codegen;
};

// Runs one job; never returns null. The record's filename is the caller's text. Pipeline
// failures propagate after the job has released everything it holds.
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag);
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag,
                                 DecoderSource decoder);

#endif
