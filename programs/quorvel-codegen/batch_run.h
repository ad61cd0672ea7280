// The batch run of quorvel-codegen: fingerprints one file, or every file of a list read from
// standard input, on up to eight detached worker threads, and prints the results as one
// JSON array on standard output in order of completion.
#ifndef QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H
#define QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H

#include <memory>

#include "job/codegen_file.h"

// Work of one worker slot, reused for every file that runs in the slot. The main thread
// fills the first four fields before it starts a worker; the worker stores result (and
// failure), then sets done under the hand-off mutex and does not touch the record again.
// done is read and cleared only under that mutex.
struct codegen_job_t {
    char* filename;
    int start_offset;
    int duration;
    int tag;
    bool done;
    // Null when not even an error result could be made (out of memory).
    std::unique_ptr<FileJobResult> result;
    // Exit status the file's job asks for: 0 for a normal result, 1 when the pipeline
    // threw a runtime error, 2 for any other exception. The result then holds the
    // failure's message as its error.
    int failure;
    // The decoder the job reads the file with.
    DecoderSource decoder;
};

// Body of a worker thread: runs the file job of the codegen_job_t it is given and hands
// the result to the main thread. Returns a null pointer.
void* threaded_codegen_file(void* job);

// Prints one element of the output array on standard output and flushes it: count is the
// number of files, done the number of results printed so far, this one included.
void print_json_to_screen(const char* output, int count, int done);

// The whole program: parses the arguments, runs the jobs, prints the array and returns
// the exit status (0, 1 after a runtime error, 2 after any other exception, 255 after
// the usage text).
int batch_main(int argc, char** argv);

#endif
