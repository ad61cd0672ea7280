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
    "line) are added under their metadata.filename, with their metadata.start_offset;\n"
    "error records are reported on standard error and skipped. References are stored N\n"
    "at a time (default 200), one transaction per batch. Prints {\"id\":..,\"name\":..}\n"
    "per reference added.\n";

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    size_t batch_size = 200;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        double value;
        if (args[a] == "--batch" && a + 1 < args.size() && ParseCount(args[a + 1].c_str(), value) &&
            value >= 1) {
            batch_size = static_cast<size_t>(value);
            ++a;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
    }
    if (args.size() - a < 2) return Usage(err, "add needs an index and files (or -)");
    const std::string path = args[a];
    const std::vector<std::string> sources(args.begin() + a + 1, args.end());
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
