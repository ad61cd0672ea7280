// add: fingerprints audio files, or reads JSON records, and stores them as references of
// an index, a batch at a time.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "match/index_store.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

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
    "line) are added under their metadata.filename, with their metadata.start_offset\n"
    "(seconds, within 98784247.785 either way: what the codes' 32-bit times span).\n"
    "Error records, and records without a filename, of a version other than 4.12 or\n"
    "with a start_offset out of that range, are reported on standard error and skipped;\n"
    "input cut short is read up to its last complete record. References are stored N at\n"
    "a time (default 200), N up to 100000, one transaction per batch. Prints\n"
    "{\"id\":..,\"name\":..} per reference added.\n"
    "With --same-recording the index is read into memory first (as query does) and each\n"
    "reference is compared with those of the index and those added before it; its line\n"
    "tells the ones that hold the same recording (a copy, an excerpt, a copy coded anew,\n"
    "or one of which it is an excerpt), best first, and each is said on standard error:\n"
    "{\"id\":..,\"name\":..,\"same_recording\":[{\"id\":..,\"name\":..,\"score\":..,\n"
    "\"offset\":..,\"scale\":..,\"shared\":..},...]}; offset: the second of that one at\n"
    "which this one starts; shared: the share of the onsets compared that both have with\n"
    "an equal hash. It is still added: query reports them together, as one recording.\n";

const long kMaxBatch = 100000;

const std::vector<OptionSpec> kOptions = {{"--batch", true}, {"--same-recording", false}};

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kAdd, problem);
    size_t batch_size = 200;
    bool same_recording = false;
    for (const auto& option : parsed.options) {
        if (option.first == "--same-recording") {
            same_recording = true;
            continue;
        }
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
    // With --same-recording the references of the index are read into memory, and those
    // of this run are kept beside them (under the number -1 - n of the n-th one added until
    // its batch is stored and has its id).
    std::unique_ptr<match::IndexStore> store;
    std::unique_ptr<match::FingerprintIndex> known;
    if (same_recording) {
        known = OpenIndex<match::FingerprintIndex>(path, true, err);
        if (!known) return kQuorvelIndexProblem;
    } else {
        store = OpenIndex<match::IndexStore>(path, true, err);
        if (!store) return kQuorvelIndexProblem;
    }
    // The references of this run: the lists of those before the last kSettle are built
    // once per kSettle references, those of the last few anew for each reference, so that
    // a long run is not rebuilt whole for every reference.
    constexpr size_t kSettle = 256;
    match::MatchIndex settled, recent;
    std::vector<match::ReferenceCodes> recent_codes;
    size_t run_count = 0;
    std::vector<int64_t> run_ids;  // ids of the references of this run, in order
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        std::vector<match::IndexStore::NewReference> batch;
        std::vector<std::vector<match::SameRecordingReference>> batch_same;
        auto flush = [&] {
            if (batch.empty()) return;
            const std::vector<int64_t> ids =
                known ? known->AddBatch(batch) : store->AddBatch(batch);
            run_ids.insert(run_ids.end(), ids.begin(), ids.end());
            for (size_t i = 0; i < ids.size(); ++i) {
                out << "{\"id\":" << ids[i] << ",\"name\":\"" << escape(batch[i].name) << "\"";
                if (known) {
                    for (match::SameRecordingReference& r : batch_same[i]) {
                        if (r.id < 0) r.id = run_ids[static_cast<size_t>(-1 - r.id)];
                        err << "quorvel: " << batch[i].name << ": the same recording as reference "
                            << r.id << " (" << r.name << ")\n";
                    }
                    out << ",\"same_recording\":" << SameRecordingJson(batch_same[i]);
                }
                out << "}\n";
            }
            out.flush();
            batch.clear();
            batch_same.clear();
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
                std::vector<match::SameRecordingReference> same =
                    known->Matcher().SameRecordings(codes, input.start_offset);
                for (match::MatchIndex* run : {&settled, &recent}) {
                    if (run->Size() == 0) continue;
                    run->Prepare();
                    for (match::SameRecordingReference& r :
                         run->SameRecordings(codes, input.start_offset)) {
                        same.push_back(std::move(r));
                    }
                }
                std::stable_sort(same.begin(), same.end(),
                                 [](const auto& x, const auto& y) { return x.score > y.score; });
                const int64_t number = -1 - static_cast<int64_t>(run_count++);
                if (recent_codes.size() == kSettle) {
                    settled.AddAll(recent_codes);
                    recent_codes.clear();
                    recent = match::MatchIndex();
                }
                recent.Add(number, input.name, codes, input.start_offset);
                recent_codes.push_back({number, input.name, codes, input.start_offset});
                batch_same.push_back(std::move(same));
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
