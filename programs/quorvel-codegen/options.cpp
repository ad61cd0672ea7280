// The command line of quorvel-codegen: options, texts and the file list.
#include "quorvel-codegen/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The usage text, printed for a missing argument or an unknown option.
const char kBatchUsage[] =
    "Usage: %s [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is "
    "set)]\n";

// The text of --help. The first line is the usage text of a missing argument.
const char kBatchHelp[] =
    "Usage: %s [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is "
    "set)]\n"
    "\n"
    "Fingerprints one audio file, or with -s every file named on standard input, on 2 to 8\n"
    "worker threads, and prints the results as one JSON array on standard output (or with\n"
    "--json-lines one record per line), in order of completion. The list has one name per\n"
    "line, up to 199999 names; lines of fewer than 3 bytes are skipped, and every other\n"
    "byte of a line is part of the name.\n"
    "\n"
    "  seconds_start     start of the excerpt of every file, in seconds (default 0; at\n"
    "                    most 98778170, about 3.1 years, as later code times do not fit)\n"
    "  seconds_duration  length of the excerpt in seconds; 0, the default, means to the end\n"
    "  A fourth number, if given, must be 0. Numbers are read like atoi (\"b.ogg\" is 0,\n"
    "  \"10s\" is 10), and text that is not a number gets a warning on standard error\n"
    "  (\"warning: start offset 'b.ogg' is not a number; using 0\": one file per run, -s for\n"
    "  several).\n"
    "\n"
    "Options (before the file name; -- ends them):\n"
    "  --in-process  decode inside this process with the decoder's libraries instead of\n"
    "                running the ffmpeg program for every file: the same samples and codes,\n"
    "                faster for short files and large batches; files it cannot decode exactly\n"
    "                as the program would still go to the program. The default, a separate\n"
    "                decoder process per file, keeps a crash or an exploit in a decoder\n"
    "                library away from the batch.\n"
    "  --json-lines  JSON Lines: each record on a line of its own as its file ends, with no\n"
    "                brackets or commas, for tools that read records as they come; the\n"
    "                records are the same, byte for byte\n"
    "  --help        print this text and exit\n"
    "  --version     print the tool version and the algorithm version and exit\n"
    "  --            end of the options: the next argument is the file name (or -s), even\n"
    "                one that starts with --\n"
    "\n"
    "Records (one line per file; tag is the file's position in the list, from 0):\n"
    "  {\"metadata\":{\"filename\":..., \"samples_decoded\":..., \"given_duration\":...,\n"
    "   \"start_offset\":..., \"version\":4.12, \"codegen_time\":..., \"decode_time\":...},\n"
    "   \"code_count\":..., \"code\":\"...\", \"tag\":...}\n"
    "  samples_decoded counts mono samples at 11025 Hz, code is the code string (empty for\n"
    "  fewer than 3 codes). The times are in seconds. The pipeline runs on the samples while\n"
    "  the decoder decodes: decode_time is the wall time from the start of the job until\n"
    "  the decoder gave its last sample, codegen_time the pipeline's own work, mostly\n"
    "  within decode_time (a job takes about decode_time plus the making of the code\n"
    "  string). codegen_time close to decode_time means the pipeline sets the pace.\n"
    "  A file that gives no audio:\n"
    "  {\"error\":\"could not decode\", \"tag\":..., \"metadata\":{\"filename\":...}}\n"
    "  and when the file is missing, a directory or empty, standard error says which\n"
    "  (\"NAME: no such file\", \"NAME: is a directory\", \"NAME: is empty\").\n"
    "  A file whose fingerprinting fails gets its message (also printed on standard error):\n"
    "  {\"error\":\"File was too big\", \"tag\":..., \"metadata\":{\"filename\":...}}\n"
    "  In the array, the comma after a record is written with the next record (at once when\n"
    "  standard output is a terminal or the same file as standard error).\n"
    "\n"
    "Progress: with -s, when standard error is a terminal, a line there shows the files\n"
    "done, files per second and the time left; it is erased at the end.\n"
    "\n"
    "Stopping: on SIGINT (Ctrl-C), SIGTERM or SIGHUP no more files start, the record being\n"
    "written is completed, files still running are left out (their tags are missing), the\n"
    "array is closed (an empty one if no record was written) and the exit status tells the\n"
    "signal; a second signal exits at once. A signal ignored when the tool starts (nohup)\n"
    "stays ignored.\n"
    "\n"
    "Decoder: the program ffmpeg found on the search path (PATH); put the directory of\n"
    "another build first on PATH to use it.\n"
    "\n"
    "Exit status:\n"
    "  0    every file has a record\n"
    "  1    a runtime error (\"No files given.\", \"Too many files on stdin to process\",\n"
    "       \"Problem creating thread\"), or the fingerprinting of a file failed with one\n"
    "  2    any other failure (\"Unknown failure occurred\")\n"
    "  129  stopped by SIGHUP (128 + the signal number)\n"
    "  130  stopped by SIGINT\n"
    "  143  stopped by SIGTERM\n"
    "  255  usage text, unknown option, or --in-process in a build without it\n";

// Reads names until a read fails, not merely until the end of input is seen: a last line without a
// line feed sets only the end-of-file state and is still kept. The next read then fails with an
// empty line, which the length test drops. A name's position in the returned vector becomes its
// tag in run_batch, so skipped lines use up no tag.
std::vector<std::string> read_file_list(std::istream& in) {
    std::vector<std::string> files;
    while (!in.fail()) {
        // Tested before each read, so the list fails as soon as it holds kMaxListedFiles names,
        // even if nothing follows: the name just stored came from a successful read, and the loop
        // therefore comes round once more. The longest accepted list is one name shorter than the
        // constant.
        if (files.size() >= kMaxListedFiles)
            throw std::runtime_error("Too many files on stdin to process\n");
        // A fresh string each time: a read that finds nothing leaves its target as it was.
        std::string line;
        std::getline(in, line);
        // The size counts every byte but the line feed, a carriage return included: "ab" is
        // skipped, while "abc" and "ab\r" are kept.
        if (line.size() > 2) files.push_back(line);
    }
    // Reached for empty input and for input with short lines only. Callers can thus rely on at
    // least one name; batch_main turns the exception into exit status 1.
    if (files.empty()) throw std::runtime_error("No files given.\n");
    return files;
}

// Walks the leading arguments that start with "--" and leaves in first_argument the index where it
// stopped. Fields whose option is absent keep the value the caller's struct came with. For "prog
// --json-lines -s 10" it stops at index 2, since "-s" has a single dash, and run_batch counts two
// arguments from there.
bool parse_batch_options(int argc, char** argv, batch_options_t* options) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--") == 0) {
            // The break skips the loop's own increment, so the index has to move past "--" here.
            // In "prog -- --x.ogg" it goes from 1 to 2, and "--x.ogg" is taken as the file name.
            ++i;
            break;
        }
        // Parsing goes on after --help and --version, so an unknown option behind them still makes
        // the call fail. With both given, run_batch tests help first.
        if (std::strcmp(option, "--help") == 0) {
            options->help = true;
        } else if (std::strcmp(option, "--version") == 0) {
            options->version = true;
        } else if (std::strcmp(option, "--in-process") == 0) {
            options->decoder = DecoderSource::InProcess;
        } else if (std::strcmp(option, "--json-lines") == 0) {
            options->json_lines = true;
        } else {
            // On failure the index points at the offending option itself, which run_batch prints
            // from argv.
            options->first_argument = i;
            return false;
        }
    }
    // Equals argc when nothing follows the options; run_batch then counts no arguments and prints
    // the usage text.
    options->first_argument = i;
    return true;
}

// Gives an empty string for a number that fits an int, otherwise the warning without program name
// or line feed. The check is stricter than atoi: " 10" with a leading blank is warned about
// although it is read as 10.
std::string number_argument_warning(const char* what, const char* text) {
    // A number is an optional sign and decimal digits, nothing else.
    const char* digits = text + (*text == '+' || *text == '-' ? 1 : 0);
    // Without the first test, "" and a lone "-" would pass, as both lengths are then 0.
    const bool well_formed =
        *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
    const char* problem = "is not a number";
    if (well_formed) {
        // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
        // otherwise reject a good number.
        errno = 0;
        const long value = std::strtol(text, nullptr, 10);
        // Both tests matter: where long has 64 bits, 3000000000 converts without error and only
        // the int limits catch it; where long is as narrow as int, the result is clamped to a
        // limit and only ERANGE tells.
        if (errno != ERANGE && value >= INT_MIN && value <= INT_MAX) return "";
        problem = "is out of range";
    }
    // The value shown comes from atoi, the same call run_batch reads its numbers with: "10s" is
    // reported as not a number, using 10.
    return std::string(what) + " '" + text + "' " + problem + "; using " +
           std::to_string(std::atoi(text));
}
