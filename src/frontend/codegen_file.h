// The file job: decodes a named audio file with the external decoder, runs the
// Codegen pipeline on its samples, and reports the result as a JSON record.
#ifndef QUORVEL_FRONTEND_CODEGEN_FILE_H
#define QUORVEL_FRONTEND_CODEGEN_FILE_H

#include <string>

class Codegen;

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

// Which decoder a file job reads the audio with. External runs the decoder program in a
// child process (the default everywhere: a crash in a decoder cannot take the caller
// with it); InProcess decodes with the decoder's libraries inside this process, giving
// the same samples without starting a program, and falls back to the external decoder for
// a file it cannot decode exactly as the program would.
enum class DecoderSource { External, InProcess };

// True when this build has the in-process decoder.
bool in_process_decoder_available();

// Runs one job; never returns null. Pipeline failures propagate after the job has
// released everything it holds.
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag);
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag,
                                 DecoderSource decoder);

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
