// The command table of the quorvel program, its usage text, and what the commands share.
#include "quorvel/commands.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "codegen/codegen.h"
#include "common/worker_pool.h"
#include "job/codegen_file.h"
#include "quorvel/utf8_output.h"

namespace cli {

namespace {

// The commands, in the order of the usage text, one a line.
// clang-format off
const Command* const kCommands[] = {
    &kAdd,
    &kQuery,
    &kList,
    &kRemove,
#ifdef QUORVEL_HAS_CATALOGUE
    &kFollow,
#endif
    &kStats,
    &kCheck,
    &kBackup,
    &kCompare,
    &kDecode,
    &kMonitor,
    &kServe,
};
// clang-format on

const char kHelpSynopsis[] =
    "  quorvel --help                            this text\n"
    "  quorvel COMMAND --help                    the help of one command\n"
    "  quorvel --version                         the version of the program and its codes\n";

const char kOptionsAndOutput[] =
    "Options come anywhere after the command, as --name VALUE or --name=VALUE; -- ends\n"
    "them (a file named -x is given as -- -x or ./-x). A mistake in the command line is\n"
    "told in one line on standard error, with the command's usage forms. The output is\n"
    "UTF-8: bytes of a name that are not UTF-8 are printed as U+FFFD (the index keeps the\n"
    "name as given), control characters are left out.\n";

const char kExitStatus[] =
    "Exit status: 0 success; 1 some files, records or queries failed (the others were\n"
    "done); 2 bad command line; 3 the index is missing, empty (for query), cannot be\n"
    "opened, or is not a quorvel index, or the catalogue cannot be reached, has a newer\n"
    "schema or is not the one the node's index follows; 4 a write failed (the index's\n"
    "disk is full, an I/O error, standard output cannot be written).\n";

// The list of the commands' forms.
std::string Synopses() {
    // Built from the table on each call, so a command entered in kCommands shows up here and in
    // the usage text with no further change.
    std::string text = "usage:\n";
    for (const Command* command : kCommands) text += command->synopsis;
    return text + kHelpSynopsis;
}

// The usage text: the list of the commands' forms, then a paragraph per command.
std::string UsageText() {
    std::string text = Synopses() + "\n";
    for (const Command* command : kCommands) text += std::string(command->help) + "\n";
    text += std::string(kOptionsAndOutput) + "\n";
    text += kExitStatus;
    return text;
}

// The help of one command: its forms and its paragraph, then what all commands share.
std::string CommandHelp(const Command& command) {
    return std::string("usage:\n") + command.synopsis + "\n" + command.help + "\n" +
           kOptionsAndOutput + "\n" + kExitStatus;
}

// The version line.
std::string VersionText() {
    char text[96];
    std::snprintf(text, sizeof text, "quorvel %s (algorithm version %.2f)\n", QUORVEL_TOOL_VERSION,
                  Codegen::kVersion);
    return text;
}

// Whether the arguments of a command ask for its help: --help or -h before any "--".
bool AsksForHelp(const std::vector<std::string>& args) {
    // The arguments are not parsed here, so --help counts even where an option's value would
    // stand. After "--" it is an operand: "add -- --help" names a file and gives false.
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// Returns null for a name that is not in the table; otherwise the pointer is to a constant that
// lives as long as the program.
const Command* FindCommand(const std::string& name) {
    for (const Command* command : kCommands) {
        if (name == command->name) return command;
    }
    return nullptr;
}

// The command line taken apart and run, output to out, which throws OutputError (and
// the commands WriteFailure) when a write fails.
int Run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argc < 2) return Usage(err, "no command given");
    const std::string name = argv[1];
    // The check of argc above keeps argv + 2 within the array; with a command name alone the range
    // is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (name == "--help" || name == "-h" || name == "help") {
        if (args.empty()) {
            out << UsageText();
            return kQuorvelOk;
        }
        const Command* command = FindCommand(args[0]);
        // Help takes exactly one known name, so "help add query" is a usage error even though both
        // commands exist.
        if (command == nullptr || args.size() > 1) {
            return Usage(err, "help takes the name of a command: help add, help query, ...");
        }
        out << CommandHelp(*command);
        return kQuorvelOk;
    }
    if (name == "--version") {
        out << VersionText();
        return kQuorvelOk;
    }
    if (const Command* command = FindCommand(name)) {
        // Help is looked for before the command runs, so it is printed even when the other
        // arguments are wrong.
        if (AsksForHelp(args)) {
            out << CommandHelp(*command);
            return kQuorvelOk;
        }
        return command->run(args, in, out, err);
    }
    // A lone "-" is too short to be an option and is reported as an unknown command.
    if (name.size() > 1 && name[0] == '-') return Usage(err, "unknown option '" + name + "'");
    return Usage(err, "unknown command '" + name + "'");
}

// What is wrong with the rest of standard input, where the records stop: how much was
// skipped after the records read, and the reader's reason.
std::string SkippedInput(size_t text_size, const match::CodeRecordsRead& read) {
    // read_bytes must not exceed text_size, as the subtraction is unsigned. With 120 bytes, 100 of
    // them read as 2 records, the text ends "read 2 records, skipped the 20 bytes after them";
    // with one record and one byte left it ends "read 1 record, skipped the 1 byte after it".
    const size_t skipped = text_size - read.read_bytes;
    std::string text = read.cut ? "cut short: " + read.fault : read.fault;
    if (read.records.empty())
        return text + "; read no record, skipped all " + std::to_string(skipped) + " bytes";
    return text + "; read " + std::to_string(read.records.size()) + " record" +
           (read.records.size() == 1 ? "" : "s") + ", skipped the " + std::to_string(skipped) +
           " byte" + (skipped == 1 ? "" : "s") + " after " +
           (read.records.size() == 1 ? "it" : "them");
}

// The input of one file: its codes, or the message of the failure that left it without.
Input Fingerprint(const std::string& file, int tag) {
    // Runs on a worker thread and turns each failure into the error of its own Input, so one bad
    // file does not stop the others. On failure code stays empty and code_count keeps its -1.
    Input input;
    input.name = file;
    // Asked first because it gives a plain reason, such as "no such file", without starting the
    // job.
    input.error = FileProblem(file);
    if (!input.error.empty()) return input;
    FileJobResult result;
    try {
        result = RunFileJob(file.c_str(), 0, 0, tag);
    } catch (const std::exception& error) {
        input.error = Trim(error.what());
        return input;
    } catch (...) {
        input.error = "Unknown failure occurred";
        return input;
    }
    if (result.error) {
        input.error = *result.error;
    } else {
        input.code = std::move(result.code_string);
        input.code_count = result.code_count;
    }
    return input;
}

}  // namespace

int Usage(std::ostream& err, const std::string& problem) {
    err << "quorvel: " << problem << "; see 'quorvel --help'\n" << Synopses();
    return kQuorvelUsage;
}

int Usage(std::ostream& err, const Command& command, const std::string& problem) {
    err << "quorvel: " << problem << "; see 'quorvel " << command.name << " --help'\n"
        << "usage:\n"
        << command.synopsis;
    return kQuorvelUsage;
}

std::string Trim(const std::string& text) {
    // Both searches use the same set of characters, so once first is found last is found too and
    // is not before it. Text made only of blanks returns "" before the second search.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool ParseCount(const char* text, double& value) {
    char* end = nullptr;
    // The number must fill the text to its end: "12" and "1e3" pass, "12x" leaves end on the x,
    // and "" leaves end at the start. Since strtod also takes "2.5", "inf" and "nan", the caller
    // has to check the range and any need for an integer. value is overwritten even when the
    // result is false.
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

std::string Number(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    // The sign is dropped only when nothing but zeros and the point follow it. With "%.3f",
    // -0.0004 prints as "-0.000" and becomes "0.000", while -0.01 keeps its sign. The test is on
    // the printed text because a value that is not zero can still round to zero.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) {
        return text + 1;
    }
    return text;
}

match::IndexStore::DamagedHandler DamagedWarnings(std::ostream& err) {
    // The handler holds err by reference, so the stream must outlive it.
    return [&err](const match::DamagedReference& damaged) {
        err << "quorvel: " << damaged.message << "\n";
    };
}

std::string FileProblem(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a part of the path before the last is not a directory, as in
        // "song.wav/x", so to the user the file is just as missing.
        if (errno == ENOENT || errno == ENOTDIR) return "no such file";
        return std::strerror(errno);
    }
    if (S_ISDIR(info.st_mode)) return "is a directory, not an audio file";
    // Size 0 counts only for regular files, since a pipe or device can report 0 and still deliver
    // data.
    if (S_ISREG(info.st_mode) && info.st_size == 0) return "is an empty file";
    if (access(path.c_str(), R_OK) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    return "";
}

std::string NotACodeString(const std::string& argument) {
    struct stat info;
    // What exists on disk is settled first; the guess from the look of the name is made only when
    // stat finds nothing.
    if (stat(argument.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? "is a directory, not a code string"
                                     : "is a file, not a code string";
    }
    if (argument.find('.') != std::string::npos || argument.compare(0, 1, "/") == 0) {
        return "no such file, and not a code string";
    }
    return "";
}

bool IsWriteFailure(const match::IndexError& error) {
    // The decision rests on the message text: an IndexError must carry SQLite's own wording for
    // the code, or a full disk is reported as an unusable index with status 3 instead of 4.
    const std::string what = error.what();
    for (const int code : {SQLITE_FULL, SQLITE_IOERR}) {
        if (what.find(sqlite3_errstr(code)) != std::string::npos) return true;
    }
    return false;
}

// The workers read file names from a copy held by a shared pointer inside the job, so they do not
// depend on the caller's vector staying alive or unchanged. The index of a file is also the tag
// given to its job.
FileFingerprinter::FileFingerprinter(const std::vector<std::string>& files)
    : pool_(static_cast<int>(files.size()),
            worker_thread_count(getNumCores(), static_cast<int>(files.size())),
            WorkerPool<Input>::Backlog::kRunAhead,
            [names = std::make_shared<const std::vector<std::string>>(files)](int i) {
                return Fingerprint((*names)[i], i);
            }) {}

Input InputOfRecord(const match::CodeRecord& record, size_t place) {
    // The values are matched to the fields of Input by position, so a change in the order of that
    // struct has to be made here too.
    Input input{record.name,  record.code,         record.code_count,
                record.error, record.start_offset, record.reference};
    if (input.name.empty()) input.name = "(record " + std::to_string(place) + ")";
    return input;
}

Inputs::Inputs(const std::vector<std::string>& arguments, std::istream& in) {
    // Only a lone "-" means standard input; next to other arguments it is taken as a file name.
    if (arguments.size() == 1 && arguments[0] == "-") {
        // The input is read to its end before the first record is parsed, so records from a pipe
        // are not handled until the writer closes it.
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        const match::CodeRecordsRead read = match::ReadCompleteCodeRecords(text);
        for (const match::CodeRecord& record : read.records) {
            // The size before the push plus one is the record's place, so the first is 1 and an
            // unnamed third one becomes "(record 3)".
            records_.push_back(InputOfRecord(record, records_.size() + 1));
        }
        if (!read.fault.empty()) {
            // The unread rest goes last, after the good records, so that it fails as an input of
            // its own: three records and a fault make size() 4, and the fourth carries the error.
            Input rest;
            rest.name = "standard input";
            rest.error = SkippedInput(text.size(), read);
            records_.push_back(std::move(rest));
        }
    } else {
        files_ = arguments;
        // Whether this pointer is set is what size() and Get() go by to choose between files and
        // records, so it must stay null in the other branch.
        fingerprinter_.reset(new FileFingerprinter(files_));
    }
}

// An error already in the input wins, and its code is then not parsed. A negative code_count means
// that no count was given, so none is compared. On a count mismatch codes has already been filled,
// so it may be used only when the result is true.
bool ParseInput(const Input& input, match::CodeSet& codes, std::string& error) {
    if (!input.error.empty()) {
        error = input.error;
        return false;
    }
    try {
        codes = match::ParseCodeString(input.code);
    } catch (const match::CodeStringError& e) {
        error = e.what();
        return false;
    } catch (const std::bad_alloc&) {
        // Caught here, running out of memory fails this one input; left alone it would reach
        // quorvel_main and end the whole run.
        error = "out of memory";
        return false;
    }
    // An empty code string stands for fewer than 3 codes.
    if (input.code_count >= 0 && codes.code_count != input.code_count &&
        !(input.code.empty() && input.code_count < 3)) {
        // An input that claims 5 codes with a string holding 4 ends here, while an empty string
        // with a claim of 2 passes.
        error = "count mismatch: code_count is " + std::to_string(input.code_count) +
                " but the code string holds " + std::to_string(codes.code_count) + " codes";
        return false;
    }
    return true;
}

std::string SameRecordingJson(const std::vector<match::SameRecordingReference>& same) {
    std::string json = "[";
    for (const match::SameRecordingReference& r : same) {
        // The opening bracket makes the size 1, so anything longer means an element is already
        // there and needs a comma after it.
        if (json.size() > 1) json += ",";
        json += "{\"id\":" + std::to_string(r.id) + ",\"name\":\"" + escape(r.name) +
                "\",\"score\":" + Number("%.2f", r.score) +
                ",\"offset\":" + Number("%.3f", r.offset) +
                ",\"scale\":" + Number("%.4f", r.scale) +
                ",\"shared\":" + Number("%.2f", r.shared) + "}";
    }
    return json + "]";
}

// Returns the members without braces around them, so the caller can set its own members beside
// them in one object. The numbers are rounded by Number, which also keeps "-0.00" out of the
// output.
std::string MatchJson(const match::Candidate& c) {
    return std::string("\"score\":") + Number("%.2f", c.score) +
           ",\"confidence\":" + Number("%.4f", c.confidence) +
           ",\"offset\":" + Number("%.3f", c.offset) + ",\"scale\":" + Number("%.4f", c.scale) +
           ",\"aligned\":" + std::to_string(c.aligned_onsets) +
           ",\"hashed\":" + std::to_string(c.hash_onsets) +
           ",\"bands\":" + std::to_string(c.bands) + ",\"expected\":" + Number("%.2f", c.expected) +
           ",\"onsets\":" + std::to_string(c.query_onsets) +
           ",\"contrast\":" + std::to_string(c.contrast) +
           ",\"background\":" + Number("%.2f", c.background) +
           ",\"chained\":" + std::to_string(c.chained) +
           ",\"repeat_background\":" + Number("%.2f", c.repeat_background) +
           ",\"repeat_chained\":" + std::to_string(c.repeat_chained) +
           ",\"rival\":" + Number("%.2f", c.rival.score) +
           ",\"same_recording\":" + SameRecordingJson(c.same_recording);
}

}  // namespace cli

// The inner try turns a failed index write or lack of memory into a status and still goes on to
// Finish, so results printed before the failure are not lost. The outer try handles failures of
// standard output itself, and these replace whatever status the command had with 4.
int quorvel_main(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    cli::Utf8OutputBuffer buffer(out.rdbuf());
    std::ostream utf8_out(&buffer);
    // By default a stream swallows an exception thrown in its buffer and only sets badbit, so a
    // command would go on printing to a dead output. With badbit in the mask the exception passes
    // through to the handlers below.
    utf8_out.exceptions(std::ios::badbit);
    try {
        int status;
        try {
            status = cli::Run(argc, argv, in, utf8_out, err);
        } catch (const cli::WriteFailure& error) {
            err << "quorvel: write failed: " << error.what() << "\n";
            status = kQuorvelWriteFailed;
        } catch (const std::bad_alloc&) {
            err << "quorvel: out of memory\n";
            status = kQuorvelSomeFailed;
        }
        // Must run before the status is returned and inside the outer try, so that a failure while
        // finishing the output still changes the exit status.
        buffer.Finish();
        return status;
    } catch (const cli::OutputError& error) {
        err << "quorvel: cannot write standard output: " << error.what() << "\n";
    } catch (const std::ios_base::failure&) {
        err << "quorvel: cannot write standard output\n";
    }
    return kQuorvelWriteFailed;
}
