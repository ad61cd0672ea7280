/*
 * Carries out the quorvel commands: adding fingerprints to an index, identifying audio against it,
 * comparing two inputs and listing the codes of a code string. quorvel_main picks the command from
 * the first argument, and each command writes to the streams it is given and returns the exit
 * status. For add and query, Inputs yields one Input per file or JSON record, ParseInput turns
 * that into a code set or an error message, and the command then stores or looks it up. Worker
 * threads fingerprint files in parallel, but results are taken in input order and just once,
 * because they are moved out. A failing input is reported and the rest go on, while a failing
 * index ends the command.
 */
#include "frontend/quorvel_cli.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codegen/codegen.h"
#include "frontend/batch_driver.h"
#include "job/code_records.h"
#include "job/codegen_file.h"
#include "match/fingerprint_index.h"

namespace {

// Printed on err by Usage and on out for help. The defaults quoted here are set elsewhere: the
// batch of 200 in Add, the threshold by match::kAcceptConfidence and the number of matches by
// match::MatchOptions, so a change there needs this text changed too.
const char kUsage[] =
    "usage:\n"
    "  quorvel add [--batch N] INDEX FILE...     fingerprint audio files and add them\n"
    "  quorvel add [--batch N] INDEX -           add the JSON records of quorvel-codegen\n"
    "                                            read from standard input\n"
    "  quorvel query [--top N] [--threshold T] INDEX FILE...|-\n"
    "                                            identify audio files or JSON records\n"
    "  quorvel compare A B                       compare two audio files or code strings\n"
    "  quorvel decode CODE|-                     print the codes of a code string\n"
    "  quorvel --help                            this text\n"
    "\n"
    "add: INDEX is an SQLite file, made when missing. Each FILE is decoded with ffmpeg and\n"
    "fingerprinted on worker threads; its reference name is the file name as given.\n"
    "With -, the records (a JSON array as quorvel-codegen prints it, or one record per\n"
    "line) are added under their metadata.filename, with their metadata.start_offset;\n"
    "error records are reported on standard error and skipped. References are stored N\n"
    "at a time (default 200), one transaction per batch. Prints {\"id\":..,\"name\":..}\n"
    "per reference added.\n"
    "\n"
    "query: prints one JSON object per query per line, in input order:\n"
    "  {\"query\":NAME,\"matches\":[{\"id\":ID,\"name\":REF,\"score\":S,\"confidence\":C,\n"
    "   \"offset\":O,\"scale\":F,\"aligned\":A,\"hashed\":H,\"bands\":B,\"expected\":E,\n"
    "   \"onsets\":Q,\"contrast\":K,\"background\":G},...],\"identified\":I}\n"
    "  matches are ranked best first, at most N (default 5), [] when nothing is found;\n"
    "  score: query onsets that line up with onsets of the reference, less those that\n"
    "  would by chance, plus the rarity (0 to 1) of the equal hashes of aligned onsets;\n"
    "  confidence: calibrated probability, 0 to 1, that the match is right (from its\n"
    "  score against its rival's, its contrast and its score per query onset);\n"
    "  offset: seconds of the reference at which the query starts; scale: time scale\n"
    "  factor, reference time / query time (1.02 for a query played 2 % faster);\n"
    "  aligned, hashed: query onsets aligned, and aligned with an equal hash; bands:\n"
    "  bands with at least 2 aligned onsets; expected: aligned onsets expected by chance;\n"
    "  onsets: onsets of the query (with the last two of each band, whose times only\n"
    "  the hashes hold, and without those at a block start of the whitening);\n"
    "  contrast: aligned onsets less the most aligned at the same reference shifted by\n"
    "  0.1 to 1.5 s; background: the best score at those shifts, at least what chance\n"
    "  reaches over every alignment searched; the rival is the higher of the second\n"
    "  match's score and the background. A match counts as identified when its\n"
    "  confidence is at least T (default 0.5); I tells whether the first one is.\n"
    "  A query that fails prints {\"query\":NAME,\"error\":MESSAGE}.\n"
    "\n"
    "compare: A and B are audio files (when a file of that name exists) or code strings.\n"
    "Prints {\"a\":A,\"b\":B,\"score\":..,\"confidence\":..,\"offset\":..,\"scale\":..,\n"
    "\"aligned\":..,\"hashed\":..,\"bands\":..,\"identified\":..} with B as the reference.\n"
    "\n"
    "decode: prints one line \"TIME HASH\" per code, in code string order: TIME in units\n"
    "of 23 ms (decimal), HASH as 5 hexadecimal digits. CODE - reads the code string\n"
    "from standard input.\n"
    "\n"
    "Exit status: 0 success; 1 some files, records or queries failed (the others were\n"
    "done); 2 bad command line; 3 the index is missing, empty (for query), cannot be\n"
    "opened, or is not a quorvel index.\n";

// Returns the status, so that a command can report a bad command line and leave in one statement.
int Usage(std::ostream& err, const std::string& problem) {
    err << "quorvel: " << problem << "\n" << kUsage;
    return kQuorvelUsage;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text that is all white space has to leave here, because substr with a start of npos would
    // throw.
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    // For " ab\n" first is 1 and last is 2, which gives a length of 2 and the text "ab".
    return text.substr(first, last - first + 1);
}

// The value printed with format, never as a negative zero.
std::string Number(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    // Looks at the printed digits, not the value, since rounding is what makes the zero: -0.004
    // with %.2f prints "-0.00" and becomes "0.00", while -0.01 keeps its sign.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) {
        return text + 1;
    }
    return text;
}

// One input of add or query: a name, and either a code string or an error.
struct Input {
    // Inputs fills these members by position from a brace list, so their order matters.
    std::string name;
    std::string code;
    // -1 means that no count was given, and ParseInput then skips its count check.
    long code_count = -1;
    // Non-empty marks a failed input, whose code is not looked at.
    std::string error;
    double start_offset = 0;
};

// Fingerprints files on worker threads (the file job, whole files); results are taken
// in file order, each as soon as it is ready.
class FileFingerprinter {
  public:
    // Keeps a reference to files, which must outlive this object and stay unchanged. The workers
    // start in the body, once all the members they use have been constructed.
    explicit FileFingerprinter(const std::vector<std::string>& files)
        : files_(files), results_(files.size()), done_(files.size(), false) {
        // A core count that cannot be had (zero or less) is taken as 2.
        const int cores = getNumCores();
        const int threads =
            worker_thread_count(cores > 0 ? cores : 2, static_cast<int>(files.size()));
        for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
    }
    // Destroying a thread that has not been joined would end the process. There is no early stop:
    // the workers go through the files still left, so a caller that returns early waits here for
    // all of them.
    ~FileFingerprinter() {
        for (auto& worker : workers_) worker.join();
    }
    // Blocks until file i is done and then moves its result out, so call it once for each i, with
    // i below the number of files.
    Input Get(size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is checked under the lock before waiting, so a result finished before this call
        // is not missed.
        ready_.wait(lock, [&] { return static_cast<bool>(done_[i]); });
        return std::move(results_[i]);
    }

  private:
    void Work() {
        // The atomic increment hands each index to a single worker. With two workers, they take
        // files 0 and 1, and whichever finishes first takes file 2; done_ lets Get restore the
        // order.
        for (size_t i = next_++; i < files_.size(); i = next_++) {
            // The job runs without the lock, otherwise the workers would decode one at a time.
            // Only storing the result is guarded.
            Input result = Fingerprint(files_[i], static_cast<int>(i));
            std::lock_guard<std::mutex> lock(mutex_);
            results_[i] = std::move(result);
            done_[i] = true;
            ready_.notify_all();
        }
    }
    // Turns a failed job into an Input with an error text. An exception that left the worker's
    // function would end the whole process.
    static Input Fingerprint(const std::string& file, int tag) {
        Input input;
        input.name = file;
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

    const std::vector<std::string>& files_;
    // results_ and done_ get their final size in the constructor, and after that their elements
    // are touched only under mutex_.
    std::vector<Input> results_;
    std::vector<char> done_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::thread> workers_;
};

// The inputs of add or query: the files named, or the records read from in.
class Inputs {
  public:
    Inputs(const std::vector<std::string>& arguments, std::istream& in) {
        // "-" means standard input only as the sole argument; among other names it is taken as a
        // file name. The stream is read to its end before the first record is available, and text
        // that is not valid JSON records throws from this constructor.
        if (arguments.size() == 1 && arguments[0] == "-") {
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            for (const match::CodeRecord& record : match::ReadCodeRecords(text)) {
                records_.push_back({record.name, record.code, record.code_count, record.error,
                                    record.start_offset});
            }
        } else {
            // The copy is made first because the fingerprinter refers to files_, not to the
            // caller's list.
            files_ = arguments;
            fingerprinter_.reset(new FileFingerprinter(files_));
        }
    }
    // A set fingerprinter_ is what marks file input; without it the inputs are the records.
    size_t size() const { return fingerprinter_ ? files_.size() : records_.size(); }
    // Either way the input is moved out, so each index can be asked for once.
    Input Get(size_t i) { return fingerprinter_ ? fingerprinter_->Get(i) : std::move(records_[i]); }

  private:
    std::vector<std::string> files_;
    std::vector<Input> records_;
    // Declared after files_ and so destroyed before it: the workers are joined while the names
    // they read still exist.
    std::unique_ptr<FileFingerprinter> fingerprinter_;
};

// The codes of an input, or an error message in error.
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
    }
    // An empty code string stands for fewer than 3 codes.
    if (input.code_count >= 0 && codes.code_count != input.code_count &&
        !(input.code.empty() && input.code_count < 3)) {
        // A stated count of 40 with a string of 38 codes ends here. A count of 2 with an empty
        // string does not, nor does an input without a count.
        error = "count mismatch: code_count is " + std::to_string(input.code_count) +
                " but the code string holds " + std::to_string(codes.code_count) + " codes";
        return false;
    }
    return true;
}

// Accepts text that is a number from end to end: "5x" and "" fail. Fractions pass, as --threshold
// needs them, so callers taking a whole number cut it down (2.7 becomes 2) and check the range
// themselves.
bool ParseCount(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

// Opens the index file at path as an Index (made when missing if create is set), or says
// on err why it cannot be opened and gives null.
template <typename Index>
std::unique_ptr<Index> OpenIndex(const std::string& path, bool create, std::ostream& err) {
    try {
        // Only match::IndexError becomes a message here; any other exception passes through to the
        // caller.
        return std::unique_ptr<Index>(new Index(path, create));
    } catch (const match::IndexError& error) {
        err << "quorvel: " << error.what() << "\n";
        return nullptr;
    }
}

// Runs body, which reads the inputs and returns the status, and turns standard input that
// is not JSON records, or an index that fails on the way, into its message and status.
template <typename Body>
int ReportingInputErrors(std::ostream& err, Body body) {
    // By the time a handler runs, body's locals are gone, including its Inputs, so the workers
    // have been joined. Lines already written to out stay written.
    try {
        return body();
    } catch (const match::JsonError& error) {
        err << "quorvel: standard input: " << error.what() << "\n";
        return kQuorvelSomeFailed;
    } catch (const match::IndexError& error) {
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelIndexProblem;
    }
}

// Options come first, then the index, then the sources. Inputs are gathered into batches, and a
// reference's line is printed once its batch has been stored.
int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    size_t batch_size = 200;
    size_t a = 0;
    // The size test ends the options at "-" and at a bare "--", which are then taken as operands.
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        double value;
        // The bound on a + 1 is tested before the value is read, so --batch as the last argument
        // is reported as a bad option. The minimum of 1 is tested before the cast, so 0.5 is
        // refused and does not become 0.
        if (args[a] == "--batch" && a + 1 < args.size() && ParseCount(args[a + 1].c_str(), value) &&
            value >= 1) {
            batch_size = static_cast<size_t>(value);
            // Steps over the value; the loop's own increment steps over the option.
            ++a;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
    }
    if (args.size() - a < 2) return Usage(err, "add needs an index and files (or -)");
    const std::string path = args[a];
    const std::vector<std::string> sources(args.begin() + a + 1, args.end());
    // Opened before the inputs are created, so an index that cannot be opened costs no decoding
    // and leaves standard input unread.
    const std::unique_ptr<match::IndexStore> store = OpenIndex<match::IndexStore>(path, true, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        std::vector<match::IndexStore::NewReference> batch;
        auto flush = [&] {
            if (batch.empty()) return;
            // The ids are matched to the batch by position. If storing throws, no line is printed
            // for this batch, while lines of earlier batches are already out.
            const std::vector<int64_t> ids = store->AddBatch(batch);
            for (size_t i = 0; i < ids.size(); ++i) {
                out << "{\"id\":" << ids[i] << ",\"name\":\"" << escape(batch[i].name) << "\"}\n";
            }
            out.flush();
            batch.clear();
        };
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input input = inputs.Get(i);
            match::CodeSet codes;
            std::string error;
            if (!ParseInput(input, codes, error)) {
                err << "quorvel: " << input.name << ": " << error << "\n";
                status = kQuorvelSomeFailed;
                continue;
            }
            // An input that parses but has no onsets is not stored, and it counts as a failure in
            // the exit status.
            if (codes.OnsetCount() == 0) {
                err << "quorvel: " << input.name << ": no codes, not added\n";
                status = kQuorvelSomeFailed;
                continue;
            }
            batch.push_back({input.name, std::move(codes), input.start_offset});
            if (batch.size() >= batch_size) flush();
        }
        // Stores the remainder: 450 good inputs with a batch size of 200 give two batches of 200
        // in the loop and the last 50 here.
        flush();
        return status;
    });
}

// Gives the members without braces, so that Query can put the id and name in front and Compare its
// a and b, and Compare can add identified behind them.
std::string MatchJson(const match::Candidate& c) {
    return std::string("\"score\":") + Number("%.2f", c.score) +
           ",\"confidence\":" + Number("%.4f", c.confidence) +
           ",\"offset\":" + Number("%.3f", c.offset) + ",\"scale\":" + Number("%.4f", c.scale) +
           ",\"aligned\":" + std::to_string(c.aligned_onsets) +
           ",\"hashed\":" + std::to_string(c.hash_onsets) +
           ",\"bands\":" + std::to_string(c.bands) + ",\"expected\":" + Number("%.2f", c.expected) +
           ",\"onsets\":" + std::to_string(c.query_onsets) +
           ",\"contrast\":" + std::to_string(c.contrast) +
           ",\"background\":" + Number("%.2f", c.background);
}

int Query(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err) {
    match::MatchOptions options;
    double threshold = match::kAcceptConfidence;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        double value;
        // Both options take a value, so this is checked before the name. An unknown option is
        // refused either here or below.
        if (a + 1 >= args.size() || !ParseCount(args[a + 1].c_str(), value)) {
            return Usage(err, "bad option " + args[a]);
        }
        if (args[a] == "--top" && value >= 0) {
            options.top = static_cast<int>(value);
        } else if (args[a] == "--threshold" && value >= 0 && value <= 1) {
            // The range includes both ends; with a threshold of 0, any match found counts as
            // identified.
            threshold = value;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
        ++a;
    }
    if (args.size() - a < 2) return Usage(err, "query needs an index and files (or -)");
    const std::string path = args[a];
    const std::vector<std::string> sources(args.begin() + a + 1, args.end());
    const std::unique_ptr<match::FingerprintIndex> index =
        OpenIndex<match::FingerprintIndex>(path, false, err);
    if (!index) return kQuorvelIndexProblem;
    // An empty index is refused before the inputs are created, so nothing is decoded for a search
    // that could find nothing.
    if (index->Size() == 0) {
        err << "quorvel: index " << path << " is empty: add references first\n";
        return kQuorvelIndexProblem;
    }
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input input = inputs.Get(i);
            std::string line = "{\"query\":\"" + escape(input.name) + "\"";
            match::CodeSet codes;
            std::string error;
            if (!ParseInput(input, codes, error)) {
                // A failed query still gets its line, which keeps output lines and inputs in step
                // one for one.
                line += ",\"error\":\"" + escape(error) + "\"}";
                status = kQuorvelSomeFailed;
            } else {
                // options is shared by all the queries, so the start must be set for each one, or
                // the value of the previous record would remain.
                options.query_start = input.start_offset;
                const auto found = index->Query(codes, options);
                line += ",\"matches\":[";
                for (size_t m = 0; m < found.size(); ++m) {
                    if (m > 0) line += ",";
                    line += "{\"id\":" + std::to_string(found[m].id) + ",\"name\":\"" +
                            escape(found[m].name) + "\"," + MatchJson(found[m]) + "}";
                }
                // Only the first match decides, which relies on Query returning the best one
                // first. No match at all means not identified.
                const bool identified = !found.empty() && found[0].confidence >= threshold;
                line += std::string("],\"identified\":") + (identified ? "true" : "false") + "}";
            }
            out << line << "\n";
            // Flushed per query, so that a reader on a pipe gets each answer as soon as it is
            // ready.
            out.flush();
        }
        return status;
    });
}

// True for regular files and links to them. A directory, or a name that cannot be looked up, makes
// compare treat the argument as a code string.
bool IsFile(const std::string& name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int Compare(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) return Usage(err, "compare needs two files or code strings");
    match::CodeSet codes[2];
    std::vector<std::string> files;
    for (const auto& arg : args) {
        if (IsFile(arg)) files.push_back(arg);
    }
    FileFingerprinter fingerprinter(files);
    // Counts files, not arguments: when A is a code string and B a file, B is number 0 in the
    // fingerprinter.
    size_t next_file = 0;
    for (int k = 0; k < 2; ++k) {
        Input input;
        if (IsFile(args[k])) {
            input = fingerprinter.Get(next_file++);
        } else {
            input.name = args[k];
            // code_count keeps its -1, so a code string given directly has no count to be checked
            // against.
            input.code = args[k];
        }
        std::string error;
        if (!ParseInput(input, codes[k], error)) {
            // An input that has code is called A or B, which keeps a long code string out of the
            // message. A file whose job failed has no code and goes by its name.
            err << "quorvel: "
                << (input.code.empty() ? input.name : std::string(k == 0 ? "A" : "B")) << ": "
                << error << "\n";
            return kQuorvelSomeFailed;
        }
    }
    match::MatchIndex pair;
    // B is the reference and A the query, so offset and scale are expressed in B's time. Prepare
    // comes after the last Add and before Query.
    pair.Add(0, args[1], codes[1]);
    pair.Prepare();
    const auto found = pair.Query(codes[0]);
    match::Candidate c;
    // Used when the query finds nothing, so that the output has the same members as for a match.
    c.confidence = match::Confidence(0, 0, 0, 0);  // nothing in common
    if (!found.empty()) c = found[0];
    out << "{\"a\":\"" << escape(IsFile(args[0]) ? args[0] : "code") << "\",\"b\":\""
        << escape(IsFile(args[1]) ? args[1] : "code") << "\"," << MatchJson(c)
        << ",\"identified\":" << (c.confidence >= match::kAcceptConfidence ? "true" : "false")
        << "}\n";
    // The status tells that the comparison was made, not that the two matched; that is left to
    // identified.
    return kQuorvelOk;
}

int Decode(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    if (args.size() != 1) return Usage(err, "decode needs one code string (or -)");
    std::string code = args[0];
    // Piped text commonly ends in a newline, which is not part of the code string. A code given as
    // an argument is used untrimmed.
    if (code == "-")
        code = Trim({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    std::vector<FPCode> codes;
    try {
        // An empty code string is not inflated: it gives no codes, prints nothing and succeeds.
        if (!code.empty()) codes = match::ParseCodeText(match::InflateCodeString(code));
    } catch (const match::CodeStringError& error) {
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelSomeFailed;
    }
    std::string text;
    char line[48];
    for (const FPCode& c : codes) {
        // The hash is padded with zeros, so time 12 and hash 0x2f print as "12 0002f". With 32-bit
        // fields a line takes at most 21 bytes with its terminator, well within the buffer.
        snprintf(line, sizeof line, "%u %05x\n", c.quantized_time, c.hash_code);
        text += line;
    }
    out << text;
    return kQuorvelOk;
}

}  // namespace

int quorvel_main(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argc < 2) return Usage(err, "no command given");
    const std::string command = argv[1];
    // Leaves out the program name and the command, so args[0] is the command's first option or
    // operand. argv + 2 is within range because argc is at least 2 here.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        // Help that was asked for goes to out with a success status, whereas Usage writes to err
        // and returns kQuorvelUsage.
        out << kUsage;
        return kQuorvelOk;
    }
    if (command == "add") return Add(args, in, out, err);
    if (command == "query") return Query(args, in, out, err);
    if (command == "compare") return Compare(args, out, err);
    if (command == "decode") return Decode(args, in, out, err);
    return Usage(err, "unknown command " + command);
}
