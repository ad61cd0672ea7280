// add: fingerprints audio files, or reads JSON records, and stores them as references of
// an index, a batch at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "job/record_json.h"
#include "match/index_store.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel add [--batch N] INDEX FILE...     fingerprint audio files and add them\n"
    "  quorvel add [--batch N] INDEX -           add the JSON records of quorvel-codegen\n"
    "                                            read from standard input\n";

const char kHelp[] =
    "add: INDEX is an SQLite file, made when missing, or a catalogue in PostgreSQL (a\n"
    "postgresql:// or postgres:// URI; see follow). Each FILE is decoded with ffmpeg and\n"
    "fingerprinted on worker threads; its reference name is the file name as given.\n"
    "With -, the records (a JSON array as quorvel-codegen prints it, or one record per\n"
    "line) are added under their metadata.filename, with their metadata.start_offset\n"
    "(seconds, within 98784247.785 either way: what the codes' 32-bit times span).\n"
    "Error records, and records without a filename, of a version other than 4.12 or\n"
    "with a start_offset out of that range, are reported on standard error and skipped;\n"
    "input cut short is read up to its last complete record. References are stored N at\n"
    "a time (default 200), N up to 100000, one transaction per batch. Prints\n"
    "{\"id\":..,\"name\":..} per reference added.\n";

const long kMaxBatch = 100000;

const std::vector<OptionSpec> kOptions = {{"--batch", true}};

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kAdd, problem);
    size_t batch_size = 200;
    for (const auto& option : parsed.options) {
        long value;
        if (!ParseWholeNumber(option.second, 1, kMaxBatch, value)) {
            return Usage(err, kAdd,
                         BadValue(option.first, option.second,
                                  "a whole number from 1 to " + std::to_string(kMaxBatch)));
        }
        batch_size = static_cast<size_t>(value);
    }
    if (parsed.operands.size() < 2) {
        return Usage(err, kAdd, "add needs an index and files (or -)");
    }
    const std::string path = parsed.operands[0];
    const std::vector<std::string> sources(parsed.operands.begin() + 1, parsed.operands.end());
    const std::unique_ptr<ReferenceTarget> store = OpenReferenceTarget(path, true, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        std::vector<match::IndexStore::NewReference> batch;
        auto flush = [&] {
            if (batch.empty()) return;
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
            if (codes.OnsetCount() == 0) {
                err << "quorvel: " << input.name << ": no codes, not added\n";
                status = kQuorvelSomeFailed;
                continue;
            }
            batch.push_back({input.name, std::move(codes), input.start_offset});
            if (batch.size() >= batch_size) flush();
        }
        flush();
        return status;
    });
}

}  // namespace

extern const Command kAdd = {"add", kSynopsis, kHelp, Add};

}  // namespace cli
