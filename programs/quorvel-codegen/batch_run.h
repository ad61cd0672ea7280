// The batch run of quorvel-codegen: fingerprints one file, or every file of a list read
// from standard input, on up to eight detached worker threads, and prints the results on
// standard output in order of completion: one JSON array, or JSON Lines.
#ifndef QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H
#define QUORVEL_PROGRAMS_CODEGEN_BATCH_RUN_H

// The whole program: parses the arguments, runs the jobs, prints the records and returns
// the exit status (0, 1 after a runtime error, 2 after any other exception, 255 after
// the usage text); a stop signal ends the process with 128 + its number instead
// (quorvel-codegen/record_output.h).
int batch_main(int argc, char** argv);

#endif
