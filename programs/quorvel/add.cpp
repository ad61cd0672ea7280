// add: fingerprints audio files (the audio files of folders too), or reads JSON records,
// and stores them as references of an index or a catalogue, a batch at a time, with their
// metadata. Each new reference is first looked for among those already there (in a
// catalogue, among those of the run), and one that is the same recording as another is
// told (and added all the same).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/progress_line.h"
#include "input/ffmpeg_stream_input.h"
#include "job/code_records.h"
#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "match/index_store.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel add [--batch N] [--recursive] [--metadata FILE]\n"
    "              [--no-duplicate-check] INDEX FILE|DIR...|-\n"
    "                                            fingerprint audio files and add them, or\n"
    "                                            with - the JSON records of quorvel-codegen\n";

const char kHelp[] =
    "add: INDEX is an SQLite file, made when missing, or a catalogue in PostgreSQL (a\n"
    "  postgresql:// or postgres:// URI, its tables made when missing; see follow). Each\n"
    "  FILE is decoded with ffmpeg and fingerprinted on worker threads; its reference\n"
    "  name is the file name as given.\n"
    "  With -r or --recursive, a DIR stands for the audio files (.mp3, .m4a, .mp4, .aif,\n"
    "  .aiff, .flac, .au, .wav, .aac, .flv, in any case) in it and in its folders, in the\n"
    "  order of their names (links to folders are not followed). With -, the records (a\n"
    "  JSON array as quorvel-codegen prints it, or one record per line) are added under\n"
    "  their metadata.filename, with their metadata.start_offset (seconds, within\n"
    "  98784247.785 either way: what the codes' 32-bit times span).\n"
    "  Error records, and records without a filename, of a version other than 4.12 or\n"
    "  with a start_offset out of that range, are reported on standard error and skipped;\n"
    "  input cut short is read up to its last complete record. References are stored N at\n"
    "  a time (default 200), N up to 100000, one transaction per batch. Prints\n"
    "  {\"id\":..,\"name\":..} per reference added.\n"
    "  Metadata: a JSON object kept with the reference and given with its matches (title,\n"
    "  artist, an id of another catalogue, ...), at most 65536 bytes: a record's\n"
    "  \"reference\" member, or an entry {\"name\":NAME,\"metadata\":{...}} of the --metadata\n"
    "  FILE (a sequence of them, one a line, say) for the file or record of that name,\n"
    "  which replaces a record's own. A record whose reference is not such an object is\n"
    "  skipped; a FILE that is not such entries stops the add before anything is added.\n"
    "  Duplicates: each new reference is first compared with the index and the references\n"
    "  added before it; when it is the same recording as one of them (a copy, a copy coded\n"
    "  anew, an excerpt of it or one of which it is an excerpt: at least 40 % of the onsets\n"
    "  where they overlap at the same place with an equal hash, far more than a bar or a\n"
    "  phrase away (where tracks that share a loop pair again), and in each third of the\n"
    "  overlap at least half as many), standard error says so, naming that reference, and\n"
    "  it is added all the same; query lists them as one recording.\n"
    "  --no-duplicate-check leaves this out: the index is then not read into memory. A\n"
    "  catalogue is not read: its new references are compared with those of the run only.\n"
    "  Progress: when standard error is a terminal, a line there shows the files done.\n";

const long kMaxBatch = 100000;

const std::vector<OptionDef> kOptions = {{"--batch", true},
                                         {"--recursive", false},
                                         {"-r", false},
                                         {"--metadata", true},
                                         {"--no-duplicate-check", false}};

// The references that new ones are compared with: those of the index when add started
// (its matcher, not read again; none for a catalogue), and those of this run. This run's
// are indexed a batch at a time, each batch's references looked for among those before
// them in it as well; the batches' indexes are merged, one into the one before it while
// that is no larger, so that each reference is indexed again only about log2(run / batch)
// times and a query asks that many indexes.
class DuplicateFinder {
  public:
    // What a new reference was found to be the same recording as: a reference of the
    // index (id set), or the run-th one added in this run.
    struct Found {
        int64_t id = 0;
        size_t run = 0;
        std::string name;
    };

    // index: null when the run's references are compared only with each other.
    explicit DuplicateFinder(match::FingerprintIndex* index) : index_(index) {}

    // Looks for each reference of batch among those known, and among those before it in
    // the batch; then adds them all to the known ones, as the next ones of the run.
    std::vector<std::optional<Found>> FindAll(
        const std::vector<match::IndexStore::NewReference>& batch) {
        const size_t first = run_.size();
        for (const auto& ref : batch) {
            run_.push_back({ref.name, ref.codes, ref.start_offset});
        }
        std::vector<size_t> members(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) members[i] = first + i;
        Level level = Build(std::move(members));
        std::vector<std::optional<Found>> found(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
            found[i] = Find(first + i, level);
        }
        levels_.push_back(std::move(level));
        while (levels_.size() >= 2 &&
               levels_[levels_.size() - 2].members.size() <= levels_.back().members.size()) {
            std::vector<size_t> merged = std::move(levels_[levels_.size() - 2].members);
            merged.insert(merged.end(), levels_.back().members.begin(),
                          levels_.back().members.end());
            levels_.pop_back();
            levels_.back() = Build(std::move(merged));
        }
        return found;
    }

  private:
    struct Added {
        std::string name;
        match::CodeSet codes;
        double start;
    };
    struct Level {
        std::vector<size_t> members;  // run numbers, in order
        std::unique_ptr<match::MatchIndex> index;
    };

    Level Build(std::vector<size_t> members) const {
        Level level{std::move(members), nullptr};
        // Small ones on this thread; large ones on every core (0).
        level.index.reset(new match::MatchIndex(level.members.size() > 64 ? 0 : 1));
        for (const size_t member : level.members) {
            const Added& ref = run_[member];
            level.index->Add(static_cast<int64_t>(member), ref.name, ref.codes, ref.start);
        }
        level.index->Prepare();
        return level;
    }

    // What the run-th reference is the same recording as (MatchIndex::SameRecordings: a
    // copy, one coded anew, an excerpt of it or one of which it is an excerpt, and not a
    // recording that only shares a loop or a passage with it): the best of the index's,
    // or else of an earlier batch's, or of its own batch's (batch) before it.
    std::optional<Found> Find(size_t run, const Level& batch) const {
        const Added& added = run_[run];
        if (index_ != nullptr && index_->Matcher().Size() > 0) {
            const auto same = index_->Matcher().SameRecordings(added.codes, added.start);
            if (!same.empty()) return Found{same[0].id, 0, same[0].name};
        }
        for (const Level* level : Levels(batch)) {
            // In its own batch the reference finds itself, and copies after it, as well.
            for (const auto& same : level->index->SameRecordings(added.codes, added.start)) {
                const size_t other = static_cast<size_t>(same.id);
                if (other < run) return Found{0, other, run_[other].name};
            }
        }
        return std::nullopt;
    }

    // The indexes of the run so far: the earlier batches', then batch.
    std::vector<const Level*> Levels(const Level& batch) const {
        std::vector<const Level*> levels;
        for (const Level& level : levels_) levels.push_back(&level);
        levels.push_back(&batch);
        return levels;
    }

    match::FingerprintIndex* index_;
    std::vector<Added> run_;
    std::vector<Level> levels_;  // sizes falling
};

// Appends the audio files under directory to files, in the order of their names, folder
// by folder; what cannot be read goes to problems as "PATH: REASON".
void AudioFilesUnder(const std::filesystem::path& directory, std::vector<std::string>& files,
                     std::vector<std::string>& problems) {
    namespace fs = std::filesystem;
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(*it);
    if (error) problems.push_back(directory.string() + ": " + error.message());
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename().string() < b.path().filename().string();
              });
    for (const fs::directory_entry& entry : entries) {
        std::error_code kind;
        if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
            AudioFilesUnder(entry.path(), files, problems);
        } else if (entry.is_regular_file(kind) && FFMPEG::IsAudioFile(entry.path().c_str())) {
            files.push_back(entry.path().string());
        }
    }
}

// The progress line of an add of files on a terminal: redrawn every quarter second by a
// thread of its own, erased for every message and at the end.
class AddProgress {
  public:
    explicit AddProgress(int total)
        : line_(stderr), total_(total), started_(std::chrono::steady_clock::now()) {
        drawer_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - started_;
                line_.Show(ProgressLine::Text(done_, total_, elapsed.count()));
                wake_.wait_for(lock, std::chrono::milliseconds(250));
            }
        });
    }
    ~AddProgress() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        drawer_.join();
        line_.Erase();
    }
    void Done() { ++done_; }
    void Message(const std::string& text) { line_.Message(text.c_str()); }
    void Erase() { line_.Erase(); }

  private:
    ProgressLine line_;
    const int total_;
    const std::chrono::steady_clock::time_point started_;
    std::atomic<int> done_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread drawer_;
};

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kAdd, problem);
    size_t batch_size = 200;
    bool recursive = false, check_duplicates = true;
    std::string metadata_file;
    for (const auto& [name, value] : parsed.options) {
        if (name == "--batch") {
            long count;
            if (!ParseWholeNumber(value, 1, kMaxBatch, count)) {
                return Usage(
                    err, kAdd,
                    BadValue(name, value, "a whole number from 1 to " + std::to_string(kMaxBatch)));
            }
            batch_size = static_cast<size_t>(count);
        } else if (name == "--metadata") {
            metadata_file = value;
        } else if (name == "--no-duplicate-check") {
            check_duplicates = false;
        } else {
            recursive = true;
        }
    }
    if (parsed.operands.size() < 2) {
        return Usage(err, kAdd, "add needs an index and files (or -)");
    }
    const std::string path = parsed.operands[0];
    std::vector<std::string> sources(parsed.operands.begin() + 1, parsed.operands.end());
    const bool records = sources.size() == 1 && sources[0] == "-";
    if (recursive && records) return Usage(err, kAdd, "--recursive takes folders, not -");

    // The metadata by name, read whole before anything is added.
    std::map<std::string, std::string> metadata;
    std::map<std::string, bool> metadata_used;
    if (!metadata_file.empty()) {
        std::ifstream file(metadata_file, std::ios::binary);
        const std::string file_problem = FileProblem(metadata_file);
        if (!file || (!file_problem.empty() && file_problem != "is an empty file")) {
            err << "quorvel: metadata file " << metadata_file << ": "
                << (file_problem.empty() ? "cannot be read" : file_problem) << "\n";
            return kQuorvelSomeFailed;
        }
        const std::string text{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
        try {
            for (auto& [name, object] : match::ReadNamedMetadata(text)) {
                metadata[name] = std::move(object);
                metadata_used[name] = false;
            }
        } catch (const match::JsonError& error) {
            err << "quorvel: metadata file " << metadata_file << ": " << error.what() << "\n";
            return kQuorvelSomeFailed;
        }
    }

    int status = kQuorvelOk;
    if (recursive) {
        std::vector<std::string> files, problems;
        for (const std::string& source : sources) {
            std::error_code error;
            if (!std::filesystem::is_directory(source, error)) {
                files.push_back(source);
                continue;
            }
            const size_t before = files.size();
            AudioFilesUnder(source, files, problems);
            if (files.size() == before) problems.push_back(source + ": no audio files in it");
        }
        for (const std::string& text : problems) err << "quorvel: " << text << "\n";
        if (!problems.empty()) status = kQuorvelSomeFailed;
        sources = std::move(files);
        if (sources.empty()) return status;
    }

    std::unique_ptr<match::FingerprintIndex> index;
    std::unique_ptr<ReferenceTarget> store;
    if (check_duplicates && !IsCatalogue(path)) {
        index = OpenIndex<match::FingerprintIndex>(path, true, err, DamagedWarnings(err));
        if (!index) return kQuorvelIndexProblem;
        store = StoreTarget(index->Store());
    } else {
        store = OpenReferenceTarget(path, true, err);
        if (!store) return kQuorvelIndexProblem;
    }
    return ReportingInputErrors(err, [&] {
        std::unique_ptr<DuplicateFinder> duplicates;
        if (check_duplicates) duplicates.reset(new DuplicateFinder(index.get()));
        Inputs inputs(sources, in);
        std::unique_ptr<AddProgress> progress;
        if (!records && isatty(STDERR_FILENO) == 1) {
            progress.reset(new AddProgress(static_cast<int>(inputs.size())));
        }
        const bool erase_before_output = progress && isatty(STDOUT_FILENO) == 1;
        auto say = [&](const std::string& text) {
            if (progress) {
                progress->Message("quorvel: " + text);
            } else {
                err << "quorvel: " << text << "\n";
            }
        };
        std::vector<int64_t> run_ids;  // the id of each reference of the run, once stored
        std::vector<match::IndexStore::NewReference> batch;
        auto flush = [&] {
            if (batch.empty()) return;
            std::vector<std::optional<DuplicateFinder::Found>> same(batch.size());
            if (duplicates) same = duplicates->FindAll(batch);
            const std::vector<int64_t> ids = store->AddBatch(batch);
            run_ids.insert(run_ids.end(), ids.begin(), ids.end());
            if (erase_before_output) progress->Erase();
            for (size_t i = 0; i < ids.size(); ++i) {
                out << "{\"id\":" << ids[i] << ",\"name\":\"" << escape(batch[i].name) << "\"}\n";
            }
            out.flush();
            for (size_t i = 0; i < ids.size(); ++i) {
                if (!same[i]) continue;
                const DuplicateFinder::Found& found = *same[i];
                const int64_t id = found.id != 0 ? found.id : run_ids[found.run];
                say(batch[i].name + ": the same recording as reference " + std::to_string(id) +
                    " (" + found.name + "), added all the same as reference " +
                    std::to_string(ids[i]));
            }
            batch.clear();
        };
        for (size_t i = 0; i < inputs.size(); ++i) {
            Input input = inputs.Get(i);
            if (progress) progress->Done();
            match::CodeSet codes;
            std::string error;
            if (!ParseInput(input, codes, error)) {
                if (!records && !recursive && error == "is a directory, not an audio file") {
                    error += " (-r adds the audio files in it)";
                }
                say(input.name + ": " + error);
                status = kQuorvelSomeFailed;
                continue;
            }
            if (codes.OnsetCount() == 0) {
                say(input.name + ": no codes, not added");
                status = kQuorvelSomeFailed;
                continue;
            }
            const auto given = metadata.find(input.name);
            if (given != metadata.end()) {
                input.metadata = given->second;
                metadata_used[input.name] = true;
            }
            batch.emplace_back(input.name, std::move(codes), input.start_offset,
                               std::move(input.metadata));
            if (batch.size() >= batch_size) flush();
        }
        flush();
        for (const auto& [name, used] : metadata_used) {
            if (!used) say("metadata file " + metadata_file + ": no reference added named " + name);
        }
        return status;
    });
}

}  // namespace

extern const Command kAdd = {"add", kSynopsis, kHelp, Add};

}  // namespace cli
