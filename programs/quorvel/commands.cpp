// The command table of the quorvel program, its usage text, and what the commands share.
#include "quorvel/commands.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "common/worker_pool.h"
#include "job/codegen_file.h"

namespace cli {

namespace {

// The commands, in the order of the usage text.
const Command* const kCommands[] = {&kAdd, &kQuery, &kCompare, &kDecode};

const char kHelpSynopsis[] = "  quorvel --help                            this text\n";

const char kExitStatus[] =
    "Exit status: 0 success; 1 some files, records or queries failed (the others were\n"
    "done); 2 bad command line; 3 the index is missing, empty (for query), cannot be\n"
    "opened, or is not a quorvel index.\n";

// The usage text: the list of the commands' forms, then a paragraph per command.
std::string UsageText() {
    std::string text = "usage:\n";
    for (const Command* command : kCommands) text += command->synopsis;
    text += kHelpSynopsis;
    text += "\n";
    for (const Command* command : kCommands) text += std::string(command->help) + "\n";
    text += kExitStatus;
    return text;
}

// The input of one file: its codes, or the message of the failure that left it without.
Input Fingerprint(const std::string& file, int tag) {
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

}  // namespace

// The value printed with format, never as a negative zero.
std::string Number(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) {
        return text + 1;
    }
    return text;
}

int Usage(std::ostream& err, const std::string& problem) {
    err << "quorvel: " << problem << "\n" << UsageText();
    return kQuorvelUsage;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool ParseCount(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

FileFingerprinter::FileFingerprinter(const std::vector<std::string>& files)
    : pool_(static_cast<int>(files.size()),
            worker_thread_count(getNumCores(), static_cast<int>(files.size())),
            WorkerPool<Input>::Backlog::kRunAhead,
            [names = std::make_shared<const std::vector<std::string>>(files)](int i) {
                return Fingerprint((*names)[i], i);
            }) {}

Inputs::Inputs(const std::vector<std::string>& arguments, std::istream& in) {
    if (arguments.size() == 1 && arguments[0] == "-") {
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        for (const match::CodeRecord& record : match::ReadCodeRecords(text)) {
            records_.push_back(
                {record.name, record.code, record.code_count, record.error, record.start_offset});
        }
    } else {
        files_ = arguments;
        fingerprinter_.reset(new FileFingerprinter(files_));
    }
}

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
        error = "count mismatch: code_count is " + std::to_string(input.code_count) +
                " but the code string holds " + std::to_string(codes.code_count) + " codes";
        return false;
    }
    return true;
}

std::string SameRecordingJson(const std::vector<match::SameRecordingReference>& same) {
    std::string json = "[";
    for (const match::SameRecordingReference& r : same) {
        if (json.size() > 1) json += ",";
        json += "{\"id\":" + std::to_string(r.id) + ",\"name\":\"" + escape(r.name) +
                "\",\"score\":" + Number("%.2f", r.score) +
                ",\"offset\":" + Number("%.3f", r.offset) +
                ",\"scale\":" + Number("%.4f", r.scale) +
                ",\"shared\":" + Number("%.2f", r.shared) + "}";
    }
    return json + "]";
}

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

int quorvel_main(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    if (argc < 2) return cli::Usage(err, "no command given");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        out << cli::UsageText();
        return kQuorvelOk;
    }
    for (const cli::Command* entry : cli::kCommands) {
        if (command == entry->name) return entry->run(args, in, out, err);
    }
    return cli::Usage(err, "unknown command " + command);
}
