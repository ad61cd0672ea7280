// The quorvel program: adds references to a fingerprint index, identifies queries
// against it, compares two recordings, and decodes code strings.
#ifndef QUORVEL_FRONTEND_QUORVEL_CLI_H
#define QUORVEL_FRONTEND_QUORVEL_CLI_H

#include <istream>
#include <ostream>

// Exit statuses of the program.
enum QuorvelStatus {
    kQuorvelOk = 0,           // everything done
    kQuorvelSomeFailed = 1,   // some files or records failed; the others were done
    kQuorvelUsage = 2,        // bad command line; the usage text is printed
    kQuorvelIndexProblem = 3  // the index is missing, empty (query), unusable or not one
};

// Runs the program with its arguments, reading "-" input from in, writing results to
// out and messages to err; returns the exit status.
int quorvel_main(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

#endif
