// The file job: decodes a named audio file with the external decoder, runs the
// Codegen pipeline on its samples, and reports the result as a JSON record.
#ifndef QUORVEL_JOB_CODEGEN_FILE_H
#define QUORVEL_JOB_CODEGEN_FILE_H

#include "job/record_json.h"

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

// True when this build has the in-process decoder (input/in_process_decoder.cpp).
bool in_process_decoder_available();

// Runs one job; never returns null. Pipeline failures propagate after the job has
// released everything it holds.
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag);
codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag,
                                 DecoderSource decoder);

#endif
