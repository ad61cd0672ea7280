// The command line of quorvel-codegen: its options, its usage and help texts, and the
// file list it reads from standard input with -s.
#ifndef QUORVEL_PROGRAMS_CODEGEN_OPTIONS_H
#define QUORVEL_PROGRAMS_CODEGEN_OPTIONS_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "job/codegen_file.h"

// The usage text and the text of --help, printf formats of the program name.
extern const char kBatchUsage[];
extern const char kBatchHelp[];

// Most names accepted from standard input.
constexpr std::size_t kMaxListedFiles = 200000;

// Reads the file list, one name per line, keeping lines longer than 2 bytes exactly as
// read. Throws std::runtime_error when the list would exceed kMaxListedFiles names or
// when it is empty.
std::vector<std::string> read_file_list(std::istream& in);

// Options given before the file name ("--" ends them). first_argument is the index in
// argv of the file name or "-s".
struct batch_options_t {
    bool help = false;
    bool version = false;
    DecoderSource decoder = DecoderSource::External;
    bool json_lines = false;  // one record per line, no array around them
    int first_argument = 1;
};

// Reads the leading options. Returns false, with the unknown option's index in
// first_argument, when an argument starting with "--" is not an option.
bool parse_batch_options(int argc, char** argv, batch_options_t* options);

// The warning for a number argument (what: "start offset", "duration") whose text is not
// a whole number that fits an int, for example "start offset 'b.ogg' is not a number;
// using 0", with the value the text reads as (atoi's); empty when it is a number.
std::string number_argument_warning(const char* what, const char* text);

#endif
