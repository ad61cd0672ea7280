// The batch run of quorvel-codegen: fingerprints one file, or every file of a list read
// from standard input, on up to eight detached worker threads, and prints the results as
// one JSON array on standard output in order of completion.
#ifndef QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H
#define QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H

// Prints one element of the output array on standard output and flushes it: count is the
// number of files, done the number of results printed so far, this one included.
void print_json_to_screen(const char* output, int count, int done);

// The whole program: parses the arguments, runs the jobs, prints the array and returns
// the exit status (0, 1 after a runtime error, 2 after any other exception, 255 after
// the usage text).
int batch_main(int argc, char** argv);

#endif
