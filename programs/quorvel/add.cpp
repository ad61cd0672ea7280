// add: fingerprints audio files, or reads JSON records, and stores them as references of
// an index, a batch at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "match/index_store.h"
#include "quorvel/commands.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel add [--batch N] [--same-recording] INDEX FILE...\n"
    "                                            fingerprint audio files and add them\n"
    "  quorvel add [--batch N] [--same-recording] INDEX -\n"
    "                                            add the JSON records of quorvel-codegen\n"
    "                                            read from standard input\n";

const char kHelp[] =
    "add: INDEX is an SQLite file, made when missing. Each FILE is decoded with ffmpeg and\n"
    "fingerprinted on worker threads; its reference name is the file name as given.\n"
    "With -, the records (a JSON array as quorvel-codegen prints it, or one record per\n"
    "line) are added under their metadata.filename, with their metadata.start_offset;\n"
    "error records are reported on standard error and skipped. References are stored N\n"
    "at a time (default 200), one transaction per batch. Prints {\"id\":..,\"name\":..}\n"
    "per reference added. With --same-recording each reference is first compared with\n"
    "those of the index and those added before it (one at a time, a transaction each),\n"
    "and its line tells the ones that hold the same recording (a copy, an excerpt, a\n"
    "copy coded anew, or one of which it is an excerpt), best first: {\"id\":..,\"name\":..,\n"
    "\"same_recording\":[{\"id\":..,\"name\":..,\"score\":..,\"offset\":..,\"scale\":..,\n"
    "\"shared\":..},...]}: score, offset and scale of this reference as a query of that\n"
    "one (offset: the second of that one at which this one starts), shared: the share\n"
    "of the onsets compared that both have with an equal hash.\n";

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    size_t batch_size = 200;
    bool same_recording = false;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        double value;
        if (args[a] == "--same-recording") {
            same_recording = true;
        } else if (args[a] == "--batch" && a + 1 < args.size() &&
                   ParseCount(args[a + 1].c_str(), value) && value >= 1) {
            batch_size = static_cast<size_t>(value);
            ++a;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
    }
    if (args.size() - a < 2) return Usage(err, "add needs an index and files (or -)");
    const std::string path = args[a];
    const std::vector<std::string> sources(args.begin() + a + 1, args.end());
    // With --same-recording the references already in the index are read into memory,
    // those of this run are kept beside them, and each reference is stored on its own.
    std::unique_ptr<match::IndexStore> store;
    std::unique_ptr<match::FingerprintIndex> known;
    if (same_recording) {
        known = OpenIndex<match::FingerprintIndex>(path, true, err);
        if (!known) return kQuorvelIndexProblem;
        batch_size = 1;
    } else {
        store = OpenIndex<match::IndexStore>(path, true, err);
        if (!store) return kQuorvelIndexProblem;
    }
    match::MatchIndex added;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        std::vector<match::IndexStore::NewReference> batch;
        std::vector<match::SameRecordingReference> same;
        auto flush = [&] {
            if (batch.empty()) return;
            const std::vector<int64_t> ids =
                known ? known->AddBatch(batch) : store->AddBatch(batch);
            for (size_t i = 0; i < ids.size(); ++i) {
                out << "{\"id\":" << ids[i] << ",\"name\":\"" << escape(batch[i].name) << "\"";
                if (known) {
                    out << ",\"same_recording\":" << SameRecordingJson(same);
                    added.Add(ids[i], batch[i].name, batch[i].codes, batch[i].start_offset);
                }
                out << "}\n";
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
            if (known) {
                same = known->Matcher().SameRecordings(codes, input.start_offset);
                added.Prepare();
                for (auto& r : added.SameRecordings(codes, input.start_offset)) same.push_back(r);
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
