// The index commands of the quorvel program, run as a child process: list, remove, stats,
// check and backup; damaged references met by query and add; reference metadata given at
// add and returned with matches; the duplicate warning of add; add -r over folders; and
// add's progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>

#include "fake_decoder.h"
#include "job/code_records.h"
#include "json_lines.h"
#include "match/index_store.h"
#include "match_signals.h"
#include "program_run.h"
#include "sqlite_file.h"

namespace {

using match_signals::Excerpt;

// Whether every line of text is JSON that a strict parser takes.
bool StrictJsonLines(const std::string& text, const TempDirectory& dir, std::string* problem) {
    // Strict in three ways: bytes that are not UTF-8 fail the decode, NaN and Infinity go to
    // refuse, and the text must end in a newline. An empty line between others fails as well,
    // since json.loads takes no empty string; an entirely empty text passes.
    const char* script =
        "import json, sys\n"
        "def refuse(c): raise ValueError(c)\n"
        "lines = sys.stdin.buffer.read().decode('utf-8').split('\\n')\n"
        "assert lines[-1] == ''\n"
        "for line in lines[:-1]: json.loads(line, parse_constant=refuse)\n";
    // On failure the caller gets Python's traceback through problem, to print beside its own
    // expectation.
    const auto run = RunProgram(QUORVEL_PYTHON3, {"-c", script}, text, dir.Directory());
    *problem = run.err;
    return run.status == 0;
}

// googletest builds a new fixture object for each test, so a test starts with its own directory
// and with no index file. That is why ids can be written out as numbers in the expectations.
class QuorvelIndexCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int r = 0; r < 3; ++r) {
            // Thirty seconds at 11025 samples a second. The seeds 800, 801 and 802 give three
            // different recordings, kept in signals_ so that tests can cut excerpts and mixes from
            // the same samples that were added.
            signals_.push_back(test_signals::Music(30 * 11025, 800 + r));
            dir_.WriteFile("ref" + std::to_string(r) + ".wav", WavOf(signals_.back()));
        }
        // Just the path is set here; the first add of a test creates the index.
        index_ = dir_.Path("refs.qidx");
    }
    std::string P(const std::string& name) const { return dir_.Path(name); }
    ProgramResult Quorvel(const std::vector<std::string>& args, const std::string& input = "") {
        return RunProgram(QUORVEL_EXE, args, input, dir_.Directory());
    }
    // Adds the three references, with ids 1 to 3.
    void AddReferences() {
        // A failed ASSERT in a helper leaves the helper and not the test, so a test whose add
        // failed runs on and reports further failures after this one.
        const auto added = Quorvel({"add", index_, P("ref0.wav"), P("ref1.wav"), P("ref2.wav")});
        ASSERT_EQ(added.status, 0) << added.err;
        ASSERT_EQ(Lines(added.out).size(), 3u);
    }

    TempDirectory dir_;
    std::vector<std::vector<float>> signals_;
    std::string index_;
};

// One index is carried through the whole test: ids 1 to 3 from the files, id 4 for the reference
// named 42, then removals down to id 1 alone, and a last add that gets id 5. The expected numbers
// depend on that order.
TEST_F(QuorvelIndexCommands, ListsCountsAndRemovesByIdOrName) {
    AddReferences();
    const auto listed = Quorvel({"list", index_});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto lines = Lines(listed.out);
    ASSERT_EQ(lines.size(), 3u) << listed.out;
    double seconds = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Field(lines[i], "id"), std::to_string(i + 1));
        EXPECT_EQ(Field(lines[i], "name"), P("ref" + std::to_string(i) + ".wav"));
        EXPECT_EQ(Field(lines[i], "metadata"), "null");
        EXPECT_EQ(Field(lines[i], "start_offset"), "0.000");
        EXPECT_NEAR(std::stod(Field(lines[i], "seconds")), 30, 0.5) << lines[i];
        // The listed lengths are summed, not taken as 90, so the totals of stats are held against
        // what list says.
        seconds += std::stod(Field(lines[i], "seconds"));
    }

    const auto stats = Quorvel({"stats", index_});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(Field(stats.out, "references"), "3");
    // The tolerance of 1e-4 hours is 0.36 seconds, on a total of about 0.025 hours.
    EXPECT_NEAR(std::stod(Field(stats.out, "hours")), seconds / 3600, 1e-4);
    const long bytes = std::stol(Field(stats.out, "bytes"));
    EXPECT_EQ(bytes, static_cast<long>(std::filesystem::file_size(index_)));
    EXPECT_NEAR(std::stod(Field(stats.out, "bytes_per_second")), bytes / seconds, 0.1);
    EXPECT_EQ(Field(stats.out, "format"), std::to_string(match::IndexStore::kFormatVersion));

    // A reference named with digits alone, removed by name with --name.
    ASSERT_EQ(
        Quorvel(
            {"add", index_, "-"},
            "{\"metadata\":{\"filename\":\"42\"}, \"code\":\"" +
                match::ReadCodeRecords(
                    RunProgram(QUORVEL_CODEGEN_EXE, {P("ref0.wav")}, "", dir_.Directory()).out)[0]
                    .code +
                "\"}")
            .status,
        0);
    // The rows run in order on the same index: the second expects id 2 to be gone because the
    // first removed it. A target of digits alone is taken as an id and other text as a name, which
    // is why 42 needs --name. A target that is not found gives its own message, and the rest are
    // still looked up.
    const struct {
        std::vector<std::string> targets;
        std::string out;
        std::string err;
        int status;
    } removals[] = {
        {{"2"}, "{\"id\":2,\"name\":\"" + P("ref1.wav") + "\"}\n", "", 0},
        {{"2", "9", "nothing.wav"},
         "",
         "quorvel: no reference 2\nquorvel: no reference 9\nquorvel: no reference named "
         "nothing.wav\n",
         1},
        {{P("ref2.wav"), "--name", "42"},
         "{\"id\":3,\"name\":\"" + P("ref2.wav") + "\"}\n{\"id\":4,\"name\":\"42\"}\n",
         "",
         0},
    };
    for (const auto& r : removals) {
        std::vector<std::string> args = {"remove", index_};
        args.insert(args.end(), r.targets.begin(), r.targets.end());
        const auto run = Quorvel(args);
        EXPECT_EQ(run.status, r.status) << r.targets[0];
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ(run.err, r.err);
    }
    // Four references less one, none and two leave one.
    const auto left = Lines(Quorvel({"list", index_}).out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(Field(left[0], "id"), "1");
    // An id is not given again once removed.
    EXPECT_EQ(Field(Quorvel({"add", index_, P("ref1.wav"), "--no-duplicate-check"}).out, "id"),
              "5");

    // Each row is wrong in its arguments: too few, too many, an option that remove does not take,
    // or -r with records from standard input. The first row spells out its type because the
    // element type of the list is deduced from it; bare braces cannot supply it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                                 {"list", index_, "x"},
                                                 {"remove", index_},
                                                 {"remove", "--id", index_, "1"},
                                                 {"stats"},
                                                 {"check", index_, "x"},
                                                 {"backup", index_},
                                                 {"add", "-r", index_, "-"}}) {
        const auto usage = Quorvel(args);
        EXPECT_EQ(usage.status, 2) << args[0] << " " << args.back();
        // rfind with position 0 can match at the start alone, so comparing its result with 0 is a
        // test for a prefix. The same idiom is used in the tests below.
        EXPECT_EQ(usage.err.rfind("quorvel: ", 0), 0u);
        EXPECT_NE(usage.err.find("see 'quorvel " + args[0] + " --help'"), std::string::npos)
            << usage.err;
    }
    for (const char* command : {"list", "remove", "stats", "check", "backup"}) {
        const auto help = Quorvel({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage:\n  quorvel ") + command + " ", 0), 0u)
            << help.out;
        EXPECT_NE(help.out.find(std::string("\n") + command + ": "), std::string::npos);
        EXPECT_EQ(help.out.find("quorvel query"), std::string::npos);  // only this command
        // The extra argument is the id for remove and the destination for backup. The other three
        // commands take the index alone and would stop with the usage status 2 before they looked
        // for the file, so it is dropped for them.
        std::vector<std::string> args = {command, P("none.qidx"), "1"};
        if (std::string(command) == "list" || std::string(command) == "stats" ||
            std::string(command) == "check")
            args.pop_back();
        const auto missing = Quorvel(args);
        EXPECT_EQ(missing.status, 3) << command << missing.err;
        // SQLite creates a missing database on a plain open, so a command that just reads could
        // leave an empty index behind; after each command the path must still be absent.
        EXPECT_FALSE(std::filesystem::exists(P("none.qidx")));
    }
}

// A damaged reference: query and add name it once on standard error and go on with the
// others; list marks it; check finds it, and removes it with --remove.
TEST_F(QuorvelIndexCommands, ADamagedReferenceIsToldOnceAndLeftOut) {
    AddReferences();
    // Written straight into the table, past the program, so that one stored column of reference 2
    // is cut down to two bytes while its id and name stay readable for the warning.
    RunSql(index_, "UPDATE refs SET onsets = x'0102' WHERE id = 2");
    // The text up to the reason is fixed; the reason that follows it is left open, so the
    // comparisons below are for a prefix.
    const std::string warning = "quorvel: index " + index_ + ": reference 2 (" + P("ref1.wav") +
                                ") is damaged and left out: ";
    dir_.WriteFile("excerpt0.wav", WavOf(Excerpt(signals_[0], 5, 15)));
    dir_.WriteFile("excerpt1.wav", WavOf(Excerpt(signals_[1], 5, 15)));
    // Two recordings in one run show that the warning comes once for the run and not once for each
    // query. The second is cut from the damaged reference, so it must come back unidentified, and
    // neither that nor the damage changes the exit status from 0.
    const auto queried = Quorvel({"query", index_, P("excerpt0.wav"), P("excerpt1.wav")});
    EXPECT_EQ(queried.status, 0) << queried.err;
    EXPECT_EQ(queried.err.rfind(warning, 0), 0u) << queried.err;
    EXPECT_EQ(Lines(queried.err).size(), 1u) << queried.err;
    const auto lines = Lines(queried.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Field(lines[0], "name"), P("ref0.wav"));
    EXPECT_EQ(Field(lines[0], "identified"), "true");
    EXPECT_EQ(Field(lines[1], "identified"), "false") << lines[1];

    const auto added = Quorvel({"add", index_, P("excerpt1.wav")});
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.err.rfind(warning, 0), 0u) << added.err;
    EXPECT_EQ(Lines(added.err).size(), 1u) << added.err;
    // The damaged row still holds id 2, and the new reference follows on from 3.
    EXPECT_EQ(Field(added.out, "id"), "4");

    const auto listed = Quorvel({"list", index_});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(Lines(listed.err).size(), 1u);
    const auto rows = Lines(listed.out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(Field(rows[1], "damaged"), "") << rows[1];
    // Together with the line before, this pins the mark to the row of reference 2: it is there,
    // and it occurs once in the whole listing.
    EXPECT_EQ(Count(listed.out, "\"damaged\""), 1u);

    const auto found = Quorvel({"check", index_});
    // Status 1 reports that damage was found. The count of 4 includes the damaged reference.
    EXPECT_EQ(found.status, 1);
    EXPECT_EQ(Field(found.out, "references"), "4");
    EXPECT_EQ(Field(found.out, "id"), "2");
    EXPECT_EQ(Field(found.out, "name"), P("ref1.wav"));
    EXPECT_EQ(Field(found.out, "removed"), "false");
    const auto removed = Quorvel({"check", "--remove", index_});
    // Still 1 although the damage is now removed, because the run did find some. The next check,
    // with nothing left to find, gives 0.
    EXPECT_EQ(removed.status, 1);
    EXPECT_EQ(Field(removed.out, "removed"), "true");
    std::string problem;
    // Joining the outputs also tests their ends: if one lacked its newline, two objects would
    // share a line and the parser would refuse it.
    EXPECT_TRUE(StrictJsonLines(listed.out + found.out + removed.out, dir_, &problem)) << problem;
    const auto clean = Quorvel({"check", index_});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out,
              "{\"references\":3,\"damaged\":[],\"file_problems\":[],\"removed\":false}\n");
    // With the damaged row gone, a query has nothing left to warn of.
    EXPECT_EQ(Quorvel({"query", index_, P("excerpt0.wav")}).err, "");
}

TEST_F(QuorvelIndexCommands, BackupIsAWholeCopyAndRefusesToOverwrite) {
    AddReferences();
    const std::string copy = P("copy.qidx");
    const auto made = Quorvel({"backup", index_, copy});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(Field(made.out, "backup"), copy);
    EXPECT_EQ(Field(made.out, "references"), "3");
    // The size is compared after the command has ended, so the number it printed must be that of
    // the finished file.
    EXPECT_EQ(std::stol(Field(made.out, "bytes")),
              static_cast<long>(std::filesystem::file_size(copy)));
    std::string problem;
    EXPECT_TRUE(StrictJsonLines(made.out + Quorvel({"stats", copy}).out, dir_, &problem))
        << problem;
    // The copy alone, without any log beside it, is the index.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(copy + suffix);
    EXPECT_EQ(Quorvel({"list", copy}).out, Quorvel({"list", index_}).out);

    // From here the index holds two references and the copy three, so the number of lines tells
    // whether a backup replaced the copy.
    ASSERT_EQ(Quorvel({"remove", index_, "1"}).status, 0);
    const auto refused = Quorvel({"backup", index_, copy});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("exists"), std::string::npos) << refused.err;
    EXPECT_EQ(Lines(Quorvel({"list", copy}).out).size(), 3u);
    const auto forced = Quorvel({"backup", "--force", index_, copy});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(Lines(Quorvel({"list", copy}).out).size(), 2u);
    // An index cannot be its own backup; the count after it shows that the refused run left the
    // two references in place.
    EXPECT_EQ(Quorvel({"backup", index_, index_}).status, 1);
    EXPECT_EQ(Lines(Quorvel({"list", index_}).out).size(), 2u);
}

// Metadata given with records ("reference") and by name (--metadata FILE) is stored,
// listed and returned with matches; what is not a bounded JSON object is refused.
TEST_F(QuorvelIndexCommands, MetadataIsKeptAndReturnedWithMatches) {
    // The two file names go in on standard input, one to a line.
    const auto made = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, P("ref0.wav") + "\n" + P("ref1.wav"),
                                 dir_.Directory());
    auto records = match::ReadCodeRecords(made.out);
    ASSERT_EQ(records.size(), 2u);
    // quorvel-codegen prints the records as they are done: by file name.
    if (records[0].name != P("ref0.wav")) std::swap(records[0], records[1]);
    ASSERT_EQ(records[0].name, P("ref0.wav"));
    // Builds one input line for add. The reference text is put in as raw JSON, so it can be
    // something other than an object, and an empty one leaves the member out altogether.
    auto record = [&](size_t i, const std::string& name, const std::string& reference) {
        return "{\"metadata\":{\"filename\":\"" + name + "\"}, \"code\":\"" + records[i].code +
               "\"" + (reference.empty() ? "" : ", \"reference\": " + reference) + "}\n";
    };
    const std::string given = "{ \"title\": \"Caf\\u00e9\", \"artist\": \"A\\\"B\", \"id\": 17 }";
    const std::string stored = "{\"title\":\"Caf\xc3\xa9\",\"artist\":\"A\\\"B\",\"id\":17}";
    // The second and third records are meant to be refused. In the third, 65536 letters and the 8
    // bytes of braces, quotes, key and colon around them make 65544, so the limit applies to the
    // whole object and not to the value alone.
    const std::string input =
        record(0, "zero", given) + record(1, "array", "[1]") +
        record(1, "long",
               "{\"t\":\"" + std::string(match::kMaxReferenceMetadataBytes, 'x') + "\"}") +
        record(1, "one", "");
    // Three entries, of which just the first names a record of the coming run. Its value holds a
    // byte that is not valid UTF-8, which the listing below returns as the replacement character,
    // bytes EF BF BD.
    dir_.WriteFile(
        "meta.jsonl",
        "{\"name\":\"one\",\"metadata\":{\"title\":\"One\",\"bad\":\"\xff\"}}\n"
        "{\"name\":\"" +
            P("ref2.wav") +
            "\",\"metadata\":{\"title\":\"Two\"}}\n{\"name\":\"gone\",\"metadata\":{}}\n");
    const auto added = Quorvel({"add", "--metadata", P("meta.jsonl"), index_, "-"}, input);
    EXPECT_EQ(added.status, 1);
    // Refused records are told first, in input order, then the entries of the metadata file that
    // matched no added reference, in file order.
    EXPECT_EQ(added.err,
              "quorvel: array: reference is an array, not an object\n"
              "quorvel: long: reference is 65544 bytes of JSON, more than 65536\n"
              "quorvel: metadata file " +
                  P("meta.jsonl") + ": no reference added named " + P("ref2.wav") +
                  "\nquorvel: metadata file " + P("meta.jsonl") +
                  ": no reference added named gone\n");
    ASSERT_EQ(Lines(added.out).size(), 2u) << added.out;
    // The same file again, now with the entry for ref2.wav in use and the other two unmatched.
    // Status 0 shows that unmatched entries alone do not fail a run. The option is also given in
    // its joined form, with an equals sign.
    const auto by_file = Quorvel({"add", "--metadata=" + P("meta.jsonl"), index_, P("ref2.wav")});
    EXPECT_EQ(by_file.status, 0) << by_file.err;

    const auto listed = Lines(Quorvel({"list", index_}).out);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(Field(listed[0], "metadata"), stored);
    EXPECT_EQ(Field(listed[1], "metadata"), "{\"title\":\"One\",\"bad\":\"\xef\xbf\xbd\"}");
    EXPECT_EQ(Field(listed[2], "metadata"), "{\"title\":\"Two\"}");

    dir_.WriteFile("excerpt.wav", WavOf(Excerpt(signals_[0], 4, 15)));
    const auto queried = Quorvel({"query", "--top", "2", index_, P("excerpt.wav")});
    ASSERT_EQ(queried.status, 0) << queried.err;
    EXPECT_EQ(Field(queried.out, "name"), "zero");
    EXPECT_EQ(Field(queried.out, "metadata"), stored);
    std::string problem;
    EXPECT_TRUE(StrictJsonLines(queried.out + Quorvel({"list", index_}).out, dir_, &problem))
        << problem;

    // A metadata file that is not such entries stops the add before anything is added.
    const struct {
        std::string text;
        // Searched for anywhere in the message, so the byte number after the last row's text is
        // not fixed.
        std::string error;
    } bad_files[] = {
        {"{\"name\":\"a\",\"metadata\":[]}", "entry 1 (a): metadata is an array, not an object"},
        {"{\"name\":\"a\"} x", "entry 1 (a) has no metadata"},
        {"{\"name\":\"a\",", "bad JSON at byte"},
    };
    for (const auto& bad : bad_files) {
        dir_.WriteFile("bad.jsonl", bad.text);
        const auto run = Quorvel({"add", "--metadata", P("bad.jsonl"), index_, P("ref0.wav")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("quorvel: metadata file " + P("bad.jsonl") + ": ", 0), 0u);
        EXPECT_NE(run.err.find(bad.error), std::string::npos) << run.err;
    }
    const auto missing = Quorvel({"add", "--metadata", P("none.jsonl"), index_, P("ref0.wav")});
    EXPECT_EQ(missing.err, "quorvel: metadata file " + P("none.jsonl") + ": no such file\n");
    // Four failed runs, three with bad files and one with a missing file, all named ref0.wav, and
    // the count is still 3.
    EXPECT_EQ(Lines(Quorvel({"list", index_}).out).size(), 3u);
}

// add tells of a recording that is already in the index, or was added before it in the
// same run (the same batch too), naming that reference; it is added all the same. A
// recording that only shares a part with a reference, or none, is not told.
TEST_F(QuorvelIndexCommands, DuplicatesAreToldAndAddedAllTheSame) {
    const auto first = Quorvel({"add", index_, P("ref0.wav"), P("ref1.wav")});
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    // A copy of ref0 under another name; ref2 twice in one batch; the first half of ref1
    // with the second half of ref2 after it; a recording not in the index; and most of
    // ref1 at a louder level.
    dir_.WriteFile("copy0.wav", WavOf(signals_[0]));
    // The first 15 of 30 seconds, 165375 samples, joined to the last 15 of ref2, so each reference
    // shares half of the mix.
    std::vector<float> mix(signals_[1].begin(), signals_[1].begin() + 15 * 11025);
    mix.insert(mix.end(), signals_[2].begin() + 15 * 11025, signals_[2].end());
    dir_.WriteFile("mix.wav", WavOf(mix));
    dir_.WriteFile("other.wav", WavOf(test_signals::Music(30 * 11025, 999)));
    std::vector<float> louder = Excerpt(signals_[1], 1, 28);
    for (float& v : louder) v *= 1.5f;
    dir_.WriteFile("louder1.wav", WavOf(louder));
    // Ids follow the order of the arguments, from 3 for copy0.wav to 8 for louder1.wav, with 4 and
    // 6 for the two ref2.wav, 5 for mix.wav and 7 for other.wav. The messages expected below rest
    // on these numbers.
    const auto added = Quorvel({"add", index_, P("copy0.wav"), P("ref2.wav"), P("mix.wav"),
                                P("ref2.wav"), P("other.wav"), P("louder1.wav")});
    EXPECT_EQ(added.status, 0);
    const auto ids = Lines(added.out);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(added.err, "quorvel: " + P("copy0.wav") + ": the same recording as reference 1 (" +
                             P("ref0.wav") + "), added all the same as reference 3\n" +
                             "quorvel: " + P("ref2.wav") + ": the same recording as reference 4 (" +
                             P("ref2.wav") + "), added all the same as reference 6\n" +
                             "quorvel: " + P("louder1.wav") +
                             ": the same recording as reference 2 (" + P("ref1.wav") +
                             "), added all the same as reference 8\n");

    // Across batches of one reference; a recording the index holds twice already; and
    // without the check.
    const auto batches =
        Quorvel({"add", "--batch", "1", index_, P("other.wav"), P("mix.wav"), P("copy0.wav")});
    // One message for each of the three files. copy0.wav has two earlier equals, references 1 and
    // 3, yet is told once, and the next check stops before the number because either could be
    // named.
    EXPECT_EQ(Count(batches.err, "the same recording as reference"), 3u) << batches.err;
    EXPECT_NE(batches.err.find(P("copy0.wav") + ": the same recording as reference "),
              std::string::npos);
    const auto unchecked = Quorvel({"add", "--no-duplicate-check", index_, P("ref0.wav")});
    EXPECT_EQ(unchecked.status, 0);
    EXPECT_EQ(unchecked.err, "");
    // The run before took ids 9 to 11. This recording is in the index several times already, so
    // the silence comes from the option.
    EXPECT_EQ(Field(unchecked.out, "id"), "12");
}

TEST_F(QuorvelIndexCommands, RecursiveAddTakesTheAudioFilesOfFolders) {
    namespace fs = std::filesystem;
    fs::create_directories(P("music/b/c"));
    fs::create_directories(P("music/empty"));
    fs::create_directories(P("nothing"));
    // The capital extension shows that audio files are recognised whatever the case of their
    // ending.
    fs::copy_file(P("ref0.wav"), P("music/b/c/z.WAV"));
    fs::copy_file(P("ref1.wav"), P("music/a.wav"));
    fs::copy_file(P("ref2.wav"), P("music/b/y.wav"));
    dir_.WriteFile("music/notes.txt", "not audio");
    dir_.WriteFile("music/b/cover.jpg", "not audio");
    // A link back into the tree: if it were followed, y.wav and z.WAV would be added a second time
    // under music/link.
    fs::create_directory_symlink(P("music/b"), P("music/link"));
    const auto added = Quorvel({"add", "-r", index_, P("music"), P("nothing"), P("ref0.wav")});
    EXPECT_EQ(added.status, 1);
    // Compared as a prefix because more can follow: ref0.wav holds the same recording as z.WAV,
    // added before it. The folder without audio files is what makes the status 1, and the others
    // are still added.
    EXPECT_EQ(added.err.rfind("quorvel: " + P("nothing") + ": no audio files in it\n", 0), 0u)
        << added.err;
    std::vector<std::string> names;
    for (const std::string& line : Lines(added.out)) names.push_back(Field(line, "name"));
    // Files of a folder come sorted by path, so b/c/z.WAV stands before b/y.wav; the arguments
    // themselves keep the order in which they were given.
    EXPECT_EQ(names, (std::vector<std::string>{P("music/a.wav"), P("music/b/c/z.WAV"),
                                               P("music/b/y.wav"), P("ref0.wav")}));
    // Without -r a folder is no audio file.
    const auto plain = Quorvel({"add", index_, P("music")});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "quorvel: " + P("music") +
                             ": is a directory, not an audio file (-r adds the audio files in "
                             "it)\n");
}

// Runs quorvel with its standard error on a pseudo-terminal (raw, so the bytes arrive as
// written); returns what the terminal received as err.
ProgramResult RunOnTerminal(const std::vector<std::string>& args, const TempDirectory& dir) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(grantpt(terminal), 0);
    EXPECT_EQ(unlockpt(terminal), 0);
    const std::string name = ptsname(terminal);
    termios mode;
    EXPECT_EQ(tcgetattr(terminal, &mode), 0);
    // By default a terminal turns each \n written to it into \r\n. The added \r would be taken for
    // output of the program when the text is compared byte by byte.
    cfmakeraw(&mode);
    EXPECT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    // execv wants writable, null-terminated pointers, which point into copies, so copies must not
    // change once argv is filled. All of it is built before the fork, leaving the child little
    // more than system calls.
    std::vector<std::string> copies = {QUORVEL_EXE};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const std::string out_path = dir.Path("terminal.out");
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(name.c_str(), O_RDWR | O_NOCTTY);
        // The statuses 120 here and 121 after a failed execv tell a child that could not start the
        // program from one that ran it. _exit skips the exit handlers and buffered output
        // inherited from the test process.
        if (in < 0 || out < 0 || err < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(terminal);
        execv(argv[0], argv.data());
        _exit(121);
    }
    ProgramResult result{-2, "", ""};
    // Without this a read with nothing waiting would block, and the loop would not get back to see
    // whether the child has ended.
    EXPECT_EQ(fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
    int wait_status = 0;
    for (bool exited = false;;) {
        // Once the child has been collected, waitpid must not be called for it again, hence the
        // flag. Reading goes on after the exit, since the terminal can still hold bytes the child
        // wrote.
        if (!exited) exited = waitpid(child, &wait_status, WNOHANG) == child;
        pollfd ready = {terminal, POLLIN, 0};
        // Waits up to 20 ms for output while the child runs, so its exit is soon seen, and up to a
        // second once it has ended, to let the last bytes come in.
        const int events = poll(&ready, 1, exited ? 1000 : 20);
        char chunk[4096];
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        if (got > 0) {
            result.err.append(chunk, static_cast<size_t>(got));
        } else if (exited && (got == 0 || errno == EIO || events == 0)) {
            // On Linux, reading this side fails with EIO once the other side is closed and
            // drained. An empty or failed read before the exit ends nothing; it just leads to
            // another round.
            break;
        }
    }
    close(terminal);
    // A child ended by a signal has no exit status and is given as -1.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = ReadWholeFile(out_path);
    return result;
}

// On a terminal, add draws its progress line, erases it for each message and at the end;
// standard output is the same as without, and elsewhere no line is drawn.
TEST_F(QuorvelIndexCommands, ProgressLineOnlyOnATerminal) {
    // The missing file stands between good ones, so its message has to interrupt a progress line.
    // The duplicate check is off to keep that the one message expected.
    const std::vector<std::string> args = {"add",         "--no-duplicate-check", index_,
                                           P("ref0.wav"), P("missing.wav"),       P("ref1.wav"),
                                           P("ref2.wav")};
    const auto terminal = RunOnTerminal(args, dir_);
    EXPECT_EQ(terminal.status, 1);
    EXPECT_EQ(Lines(terminal.out).size(), 3u) << terminal.out;
    EXPECT_EQ(terminal.out.find_first_of("\r\033"), std::string::npos);
    // Matches, for example, \r1/4 files, 2.5 files/s, 0:03 left, followed by the sequence that
    // clears the rest of the row. The time may also be --:--.
    const std::regex draw("\r[0-4]/4 files, [0-9]+\\.[0-9] files/s, (--:--|[0-9:]+) left\033\\[K");
    const std::string erase = "\r\033[K",
                      message = "quorvel: " + P("missing.wav") + ": no such file\n";
    bool shown = false;
    int draws = 0, messages = 0;
    const std::string& err = terminal.err;
    // Reads the whole output as a run of three kinds of pieces, with shown telling whether a
    // progress line is on the screen. A draw sets it, an erase needs it set and clears it, and a
    // message needs it clear.
    for (size_t at = 0; at < err.size();) {
        std::smatch match;
        if (std::regex_search(err.begin() + at, err.end(), match, draw,
                              std::regex_constants::match_continuous)) {
            shown = true;
            ++draws;
            at += static_cast<size_t>(match.length(0));
        } else if (err.compare(at, erase.size(), erase) == 0) {
            EXPECT_TRUE(shown) << "erased with no line shown, at " << at;
            shown = false;
            at += erase.size();
        } else if (err.compare(at, message.size(), message) == 0) {
            EXPECT_FALSE(shown) << "message written into the progress line";
            ++messages;
            at += message.size();
        } else {
            // Unknown bytes would leave the position where it is, so the loop has to end here or
            // it would not end at all.
            ADD_FAILURE() << "unexpected output at " << at << ": " << err.substr(at, 60);
            break;
        }
    }
    EXPECT_GE(draws, 1);
    EXPECT_EQ(messages, 1);
    EXPECT_FALSE(shown) << "the line is left on the screen";

    TempDirectory other;
    std::vector<std::string> plain_args = args;
    // A new index in its own directory, so that ids start at 1 again and the two standard outputs
    // can be equal; in the first index the same files would get 4 to 6.
    plain_args[2] = other.Path("plain.qidx");
    const auto plain = Quorvel(plain_args);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, message);
    EXPECT_EQ(plain.out, terminal.out);
}

}  // namespace
