// The quorvel program, run as a child process: adding audio files and quorvel-codegen
// records, identifying queries, comparing, decoding, and its errors and exit statuses;
// records that fail among good ones, input cut short, names that are not UTF-8, command
// line mistakes, and writes that fail.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "code_text.h"
#include "codegen/code_string.h"
#include "fake_decoder.h"
#include "job/code_records.h"
#include "json_lines.h"
#include "match/index_store.h"
#include "match_signals.h"
#include "program_run.h"

namespace {

using match_signals::Excerpt;

ProgramResult Quorvel(const std::vector<std::string>& args, const TempDirectory& dir,
                      const std::string& input = "") {
    return RunProgram(QUORVEL_EXE, args, input, dir.Directory());
}

class QuorvelCli : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int r = 0; r < 3; ++r) {
            signals_.push_back(test_signals::Music(40 * 11025, 700 + r));
            dir_.WriteFile("ref" + std::to_string(r) + ".wav", WavOf(signals_.back()));
        }
        dir_.WriteFile("excerpt.wav", WavOf(Excerpt(signals_[1], 7.5, 20)));
        dir_.WriteFile("faster.wav", WavOf(Excerpt(signals_[2], 11, 20, 1.02)));
        dir_.WriteFile("unknown.wav", WavOf(test_signals::Music(20 * 11025, 999)));
        index_ = dir_.Path("refs.qidx");
    }
    std::string P(const std::string& name) const { return dir_.Path(name); }

    TempDirectory dir_;
    std::vector<std::vector<float>> signals_;
    std::string index_;
};

TEST_F(QuorvelCli, AddsFilesAndIdentifiesQueriesInOrder) {
    const auto added = Quorvel({"add", "--batch", "2", index_, P("ref0.wav"), P("missing.wav"),
                                P("ref1.wav"), P("ref2.wav")},
                               dir_);
    EXPECT_EQ(added.status, 1) << added.err;
    EXPECT_NE(added.err.find(P("missing.wav") + ": no such file"), std::string::npos) << added.err;
    const auto ids = Lines(added.out);
    ASSERT_EQ(ids.size(), 3u) << added.out;
    EXPECT_EQ(Field(ids[1], "name"), P("ref1.wav"));

    const auto result = Quorvel(
        {"query", index_, P("excerpt.wav"), P("faster.wav"), P("unknown.wav"), P("missing.wav")},
        dir_);
    EXPECT_EQ(result.status, 1) << result.err;
    const auto lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(Field(lines[0], "query"), P("excerpt.wav"));
    EXPECT_EQ(Field(lines[0], "name"), P("ref1.wav"));
    EXPECT_EQ(Field(lines[0], "id"), Field(ids[1], "id"));
    EXPECT_NEAR(std::stod(Field(lines[0], "offset")), 7.5, 0.1);
    EXPECT_NEAR(std::stod(Field(lines[0], "scale")), 1.0, 0.005);
    EXPECT_GE(std::stod(Field(lines[0], "confidence")), 0.5);
    EXPECT_EQ(Field(lines[0], "identified"), "true");
    EXPECT_EQ(Field(lines[1], "name"), P("ref2.wav"));
    EXPECT_NEAR(std::stod(Field(lines[1], "offset")), 11, 0.1);
    EXPECT_NEAR(std::stod(Field(lines[1], "scale")), 1.02, 0.005);
    EXPECT_EQ(Field(lines[2], "identified"), "false") << lines[2];
    EXPECT_EQ(lines[3], "{\"query\":\"" + P("missing.wav") + "\",\"error\":\"no such file\"}");

    const auto top1 = Quorvel({"query", "--top", "1", index_, P("excerpt.wav")}, dir_);
    EXPECT_EQ(top1.status, 0);
    EXPECT_EQ(std::count(top1.out.begin(), top1.out.end(), '{'), 2) << top1.out;  // query + 1 match
}

// quorvel-codegen -s < list | quorvel add INDEX -, then records as queries, one per line.
TEST_F(QuorvelCli, AddsAndQueriesCodegenRecords) {
    const std::string list = P("ref0.wav") + "\n" + P("ref1.wav") + "\n" + P("missing.wav") + "\n" +
                             P("ref2.wav") + "\n";
    const auto records = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, list, dir_.Directory());
    ASSERT_NE(records.out.find("could not decode"), std::string::npos);  // the missing file
    const auto added = Quorvel({"add", index_, "-"}, dir_, records.out);
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find(P("missing.wav") + ": could not decode"), std::string::npos)
        << added.err;
    ASSERT_EQ(Lines(added.out).size(), 3u) << added.out << added.err;

    // The excerpt as a record made with a start offset, one record per line, and a
    // record whose code is damaged.
    const auto excerpt =
        RunProgram(QUORVEL_CODEGEN_EXE, {P("ref0.wav"), "12", "15"}, "", dir_.Directory());
    ASSERT_EQ(excerpt.status, 0);
    const auto parsed = match::ReadCodeRecords(excerpt.out);
    ASSERT_EQ(parsed.size(), 1u);
    const std::string input =
        "{\"metadata\":{\"filename\":\"late\", \"start_offset\":12}, \"code_count\":" +
        std::to_string(parsed[0].code_count) + ", \"code\":\"" + parsed[0].code + "\"}\n" +
        "{\"metadata\":{\"filename\":\"bad\"}, \"code\":\"eJwrzs9NTSnJzM9TyM1MzUtRBAA\"}\n";
    const auto result = Quorvel({"query", index_, "-"}, dir_, input);
    EXPECT_EQ(result.status, 1);
    const auto lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(Field(lines[0], "name"), P("ref0.wav"));
    EXPECT_NEAR(std::stod(Field(lines[0], "offset")), 12, 0.1);  // the excerpt's start
    EXPECT_EQ(Field(lines[1], "query"), "bad");
    EXPECT_NE(Field(lines[1], "error"), "");
}

TEST_F(QuorvelCli, IndexProblemsAndUsageHaveTheirStatuses) {
    const auto missing = Quorvel({"query", P("none.qidx"), P("excerpt.wav")}, dir_);
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
    EXPECT_EQ(Quorvel({"add", index_, "-"}, dir_, "[]").status, 0);
    const auto empty = Quorvel({"query", index_, P("excerpt.wav")}, dir_);
    EXPECT_EQ(empty.status, 3);
    EXPECT_NE(empty.err.find("is empty"), std::string::npos) << empty.err;
    dir_.WriteFile("text.qidx", std::string(4096, 'x'));
    EXPECT_EQ(Quorvel({"add", P("text.qidx"), P("ref0.wav")}, dir_).status, 3);
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"frobnicate"},
                                                 {"add", index_},
                                                 {"query", "--top", "x", index_, "-"},
                                                 {"query", "--threshold", "2", index_, "-"},
                                                 {"compare", "a"},
                                                 {"decode"}}) {
        const auto usage = Quorvel(args, dir_);
        EXPECT_EQ(usage.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(usage.err.find("usage:"), std::string::npos);
    }
    const auto help = Quorvel({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_NE(help.out.find("at least T (default 0.5)"), std::string::npos);
    EXPECT_EQ(Quorvel({"add", index_, "-"}, dir_, "[{\"metadata\":").status, 1);
}

TEST_F(QuorvelCli, DecodesAndCompares) {
    const auto record = RunProgram(QUORVEL_CODEGEN_EXE, {P("ref1.wav")}, "", dir_.Directory());
    const auto parsed = match::ReadCodeRecords(record.out);
    ASSERT_EQ(parsed.size(), 1u);
    const std::string code = parsed[0].code;
    const auto decoded = Quorvel({"decode", "-"}, dir_, code + "\n");
    EXPECT_EQ(decoded.status, 0);
    const auto lines = Lines(decoded.out);
    ASSERT_EQ(static_cast<long>(lines.size()), parsed[0].code_count);
    const std::string text = CodeText(code);
    const size_t n = lines.size();
    for (size_t i : {size_t{0}, n / 2, n - 1}) {
        EXPECT_EQ(lines[i], std::to_string(std::stoul(text.substr(5 * i, 5), nullptr, 16)) + " " +
                                text.substr(5 * n + 5 * i, 5));
    }
    EXPECT_EQ(Quorvel({"decode", "eJzz"}, dir_).status, 1);
    // The code string in the standard alphabet is refused, as the C interface refuses it.
    std::string standard = code;
    for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    ASSERT_NE(standard, code);
    const auto refused = Quorvel({"decode", standard}, dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "quorvel: bad base64: character " +
                               std::to_string(standard.find_first_of("+/")) +
                               " is not in the URL-safe alphabet (A-Z, a-z, 0-9, - and _)\n");

    const auto same = Quorvel({"compare", P("excerpt.wav"), code}, dir_);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(Field(same.out, "identified"), "true") << same.out;
    EXPECT_NEAR(std::stod(Field(same.out, "offset")), 7.5, 0.1);
    const auto other = Quorvel({"compare", P("excerpt.wav"), P("ref0.wav")}, dir_);
    EXPECT_EQ(Field(other.out, "identified"), "false") << other.out;
}

// A record of another's codes under a new name, with one metadata member replaced (or
// removed when value is empty).
std::string Variant(const match::CodeRecord& record, const std::string& name,
                    const std::string& member, const std::string& value) {
    std::map<std::string, std::string> metadata = {
        {"\"filename\"", "\"" + name + "\""}, {"\"start_offset\"", "0"}, {"\"version\"", "4.12"}};
    if (value.empty()) {
        metadata.erase("\"" + member + "\"");
    } else {
        metadata["\"" + member + "\""] = value;
    }
    std::string text = "{\"metadata\":{";
    for (const auto& [key, v] : metadata) text += (text.back() == '{' ? "" : ", ") + key + ":" + v;
    return text + "}, \"code_count\":" + std::to_string(record.code_count) + ", \"code\":\"" +
           record.code + "\"}";
}

// A record of one code string made by hand.
std::string CodeRecordOf(const std::string& name, const std::string& code) {
    return "{\"metadata\":{\"filename\":\"" + name + "\"}, \"code\":\"" + code + "\"}";
}

// A code string that inflates to more than any code string the pipeline writes holds.
std::string CompressionBomb() { return DeflateCodeText(std::string(2 * kMaxCodeTextBytes, '0')); }

// Records that fail, among good ones: a compression bomb, metadata that cannot be used,
// an error record. Each is told on its own; the others are added and answered.
TEST_F(QuorvelCli, RecordsThatFailLeaveTheOthersDone) {
    const std::string list = P("ref0.wav") + "\n" + P("ref1.wav") + "\n" + P("ref2.wav") + "\n";
    const auto made = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, list, dir_.Directory());
    ASSERT_EQ(made.status, 0) << made.err;
    const auto good = match::ReadCodeRecords(made.out);
    ASSERT_EQ(good.size(), 3u);
    const std::string input = "[" + Variant(good[0], "ref0", "start_offset", "0") + ",\n" +
                              CodeRecordOf("bomb", CompressionBomb()) + ",\n" +
                              Variant(good[1], "far", "start_offset", "1e999") + ",\n" +
                              Variant(good[1], "below", "start_offset", "-1e308") + ",\n" +
                              Variant(good[1], "yes", "start_offset", "true") + ",\n" +
                              Variant(good[1], "old", "version", "3.15") + ",\n" +
                              Variant(good[1], "", "filename", "") + ",\n" +
                              "{\"error\":\"could not decode\", \"tag\":7, "
                              "\"metadata\":{\"filename\":\"gone.mp3\"}},\n" +
                              Variant(good[1], "ref1", "start_offset", "-5") + ",\n" +
                              Variant(good[2], "ref2", "version", "4.12") + "]\n";
    const auto added = Quorvel({"add", index_, "-"}, dir_, input);
    EXPECT_EQ(added.status, 1) << added.err;
    const auto ids = Lines(added.out);
    ASSERT_EQ(ids.size(), 3u) << added.out << added.err;
    EXPECT_EQ(Field(ids[0], "name"), "ref0");
    EXPECT_EQ(Field(ids[1], "name"), "ref1");
    EXPECT_EQ(Field(ids[2], "name"), "ref2");
    for (const char* message :
         {"quorvel: bomb: too long: the code text exceeds 10203648 bytes",
          "quorvel: far: metadata.start_offset is 1e999, not a number of seconds from "
          "-98784247.785 to 98784247.785",
          "quorvel: below: metadata.start_offset is -1e308",
          "quorvel: yes: metadata.start_offset is true",
          "quorvel: old: metadata.version is 3.15, not 4.12",
          "quorvel: (record 7): record without a metadata.filename",
          "quorvel: gone.mp3: could not decode"}) {
        EXPECT_NE(added.err.find(message), std::string::npos) << message << "\n" << added.err;
    }
    EXPECT_EQ(Lines(added.err).size(), 7u) << added.err;

    // The same records as queries: one line each, the good ones identified.
    const auto queried = Quorvel({"query", index_, "-"}, dir_, input);
    EXPECT_EQ(queried.status, 1);
    const auto lines = Lines(queried.out);
    ASSERT_EQ(lines.size(), 10u) << queried.out;
    for (size_t i : {size_t{0}, size_t{8}, size_t{9}}) {
        EXPECT_EQ(Field(lines[i], "name"), Field(lines[i], "query")) << lines[i];
        EXPECT_EQ(Field(lines[i], "identified"), "true") << lines[i];
    }
    EXPECT_EQ(Field(lines[1], "query"), "bomb");
    EXPECT_EQ(Field(lines[1], "error").rfind("too long: ", 0), 0u) << lines[1];
    for (size_t i = 2; i < 8; ++i) EXPECT_NE(Field(lines[i], "error"), "") << lines[i];

    // decode reads one code string; the bomb is refused without inflating it all.
    const auto decoded = Quorvel({"decode", "-"}, dir_, CompressionBomb() + "\n");
    EXPECT_EQ(decoded.status, 1);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.err.rfind("quorvel: too long: the code text exceeds 10203648 bytes", 0), 0u)
        << decoded.err;
}

// quorvel-codegen cut short: in the middle of a record, or after a record's comma. The
// complete records are added, and standard error says how much was skipped.
TEST_F(QuorvelCli, RecordsCutShortAreReadUpToTheCut) {
    const std::string list = P("ref0.wav") + "\n" + P("ref1.wav") + "\n" + P("ref2.wav") + "\n";
    const std::string text = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, list, dir_.Directory()).out;
    // One record per line: "[", the records with a comma after all but the last, "]".
    const size_t second_end = text.find(",\n", text.find(",\n") + 2);  // after record 2
    ASSERT_NE(second_end, std::string::npos) << text;
    const struct {
        std::string input;
        const char* how;
    } cuts[] = {{text.substr(0, text.size() - 200), "cut short: bad JSON at byte "},
                {text.substr(0, second_end + 2), "cut short: bad JSON at byte "},
                {text.substr(0, second_end) + ", nonsense\n]", "bad JSON at byte "}};
    for (const auto& cut : cuts) {
        TempDirectory scratch;
        const std::string index = scratch.Path("cut.qidx");
        const auto added = Quorvel({"add", index, "-"}, scratch, cut.input);
        EXPECT_EQ(added.status, 1);
        ASSERT_EQ(Lines(added.out).size(), 2u) << added.out << added.err;
        const size_t skipped = cut.input.size() - (second_end);
        EXPECT_EQ(added.err.rfind(std::string("quorvel: standard input: ") + cut.how, 0), 0u)
            << added.err;
        EXPECT_NE(added.err.find("; read 2 records, skipped the " + std::to_string(skipped) +
                                 " bytes after them\n"),
                  std::string::npos)
            << added.err;
        EXPECT_EQ(match::IndexStore(index, false).Count(), 2);
    }
}

// Whether text is lines of JSON that a strict parser takes: UTF-8 without surrogates,
// no lone surrogate escape, no NaN or Infinity, no control character in a string.
// Returns the number of lines parsed, or -1 (with the parser's complaint in problem).
int StrictJsonLines(const std::string& text, const TempDirectory& dir, std::string* problem) {
    const char* script =
        "import json, sys\n"
        "def check(v):\n"
        "    if isinstance(v, str):\n"
        "        if any(0xD800 <= ord(c) < 0xE000 for c in v): raise ValueError('surrogate')\n"
        "    elif isinstance(v, list):\n"
        "        for x in v: check(x)\n"
        "    elif isinstance(v, dict):\n"
        "        for k, x in v.items(): check(k); check(x)\n"
        "def refuse(c): raise ValueError(c)\n"
        "text = sys.stdin.buffer.read().decode('utf-8')\n"
        "lines = text.split('\\n')\n"
        "assert lines[-1] == '', 'no line end at the end'\n"
        "for line in lines[:-1]: check(json.loads(line, parse_constant=refuse))\n"
        "print(len(lines) - 1)\n";
    const auto run = RunProgram(QUORVEL_PYTHON3, {"-c", script}, text, dir.Directory());
    *problem = run.err;
    return run.status == 0 ? std::stoi(run.out) : -1;
}

// Names with bytes that are not UTF-8 (a file name, or a record's name), and a lone
// surrogate escape: the index keeps the bytes, and everything printed is strict JSON.
TEST_F(QuorvelCli, NamesThatAreNotUtf8PrintAsStrictJson) {
    const std::string file = P("x\xff\xfe.wav");
    dir_.WriteFile("x\xff\xfe.wav", WavOf(signals_[0]));
    const auto record = match::ReadCodeRecords(
        RunProgram(QUORVEL_CODEGEN_EXE, {P("ref1.wav")}, "", dir_.Directory()).out)[0];
    const std::string input = CodeRecordOf("bad\xff\xc3(", record.code) + "\n" +
                              CodeRecordOf("lone \\ud800 escape", record.code) + "\n" +
                              CodeRecordOf("cut \xe2\x82", record.code) + "\n";
    const auto by_file = Quorvel({"add", index_, file}, dir_);
    const auto by_record = Quorvel({"add", index_, "-"}, dir_, input);
    ASSERT_EQ(by_file.status, 0) << by_file.err;
    ASSERT_EQ(by_record.status, 0) << by_record.err;
    const auto queried = Quorvel({"query", index_, file}, dir_);
    const auto by_records = Quorvel({"query", index_, "-"}, dir_, input);
    ASSERT_EQ(queried.status, 0) << queried.err;
    ASSERT_EQ(by_records.status, 0) << by_records.err;
    std::string problem;
    for (const auto* output : {&by_file.out, &by_record.out, &queried.out, &by_records.out}) {
        EXPECT_GT(StrictJsonLines(*output, dir_, &problem), 0) << *output << problem;
    }
    EXPECT_EQ(Lines(by_file.out)[0],
              "{\"id\":1,\"name\":\"" + P("x\xef\xbf\xbd\xef\xbf\xbd.wav") + "\"}");
    const auto names = Lines(by_record.out);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(Field(names[0], "name"), "bad\xef\xbf\xbd\xef\xbf\xbd(");
    EXPECT_EQ(Field(names[1], "name"), "lone \xef\xbf\xbd escape");
    EXPECT_EQ(Field(names[2], "name"), "cut \xef\xbf\xbd");

    // The names stored are the bytes given.
    std::vector<std::string> stored;
    match::IndexStore(index_, false)
        .LoadSince(0, [&](int64_t, const std::string& name, double, match::CodeSet&&) {
            stored.push_back(name);
        });
    EXPECT_EQ(stored, (std::vector<std::string>{file, "bad\xff\xc3(", "lone \xef\xbf\xbd escape",
                                                "cut \xe2\x82"}));
}

// add tells of a copy and of an excerpt of a reference as the same recording (of the
// index, and of the run: a copy of a track added earlier in it), not of another track;
// query lists the copy and the excerpt with the reference as one recording.
TEST_F(QuorvelCli, AddTellsTheSameRecordingAndQueryListsItTogether) {
    ASSERT_EQ(Quorvel({"add", index_, P("ref0.wav"), P("ref1.wav"), P("ref2.wav")}, dir_).status,
              0);
    dir_.WriteFile("copy1.wav", WavOf(signals_[1]));
    dir_.WriteFile("part1.wav", WavOf(Excerpt(signals_[1], 2, 30)));
    dir_.WriteFile("copy_unknown.wav", WavOf(test_signals::Music(20 * 11025, 999)));
    const auto added = Quorvel(
        {"add", index_, P("copy1.wav"), P("unknown.wav"), P("part1.wav"), P("copy_unknown.wav")},
        dir_);
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_EQ(Lines(added.out).size(), 4u) << added.out;
    auto told = [&](const std::string& name, int id, const std::string& old, int as) {
        return "quorvel: " + P(name) + ": the same recording as reference " + std::to_string(id) +
               " (" + P(old) + "), added all the same as reference " + std::to_string(as) + "\n";
    };
    EXPECT_EQ(added.err, told("copy1.wav", 2, "ref1.wav", 4) + told("part1.wav", 2, "ref1.wav", 6) +
                             told("copy_unknown.wav", 5, "unknown.wav", 7));

    // The references named in a match's same_recording, in order.
    auto same_names = [](const std::string& line) {
        std::vector<std::string> names;
        const size_t list = line.find("\"same_recording\":[");
        for (size_t at = line.find("\"name\":", list);
             list != std::string::npos && at != std::string::npos;
             at = line.find("\"name\":", at + 1)) {
            names.push_back(Field(line, "name", at));
        }
        return names;
    };
    // One recording in the answer: the reference, its copy and the excerpt together, the
    // best first, and the rival another track.
    const auto result = Quorvel({"query", "--top", "3", index_, P("excerpt.wav")}, dir_);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& line = result.out;
    std::vector<std::string> group = same_names(line.substr(0, line.find("]},{\"id\"")));
    group.push_back(Field(line, "name", line.find("\"matches\"")));
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group, (std::vector<std::string>{P("copy1.wav"), P("part1.wav"), P("ref1.wav")}))
        << line;
    EXPECT_EQ(Field(line, "identified"), "true");
}

// query --explain: valid JSON whose figures add up: the confidence from z, the per-band
// counts summing to the match's, the rival's score and per-band figures when it is a
// match, and none of those when it is the background.
TEST_F(QuorvelCli, ExplainShowsWhyAMatchIsOrIsNotIdentified) {
    ASSERT_EQ(Quorvel({"add", index_, P("ref0.wav"), P("ref1.wav"), P("ref2.wav")}, dir_).status,
              0);
    const auto result = Quorvel(
        {"query", "--explain", index_, P("excerpt.wav"), P("faster.wav"), P("unknown.wav")}, dir_);
    ASSERT_EQ(result.status, 0) << result.err;
    const char* script =
        "import json, math, sys\n"
        "kinds = set()\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    r = json.loads(line)\n"
        "    assert r['matches'], line\n"
        "    for m in r['matches']:\n"
        "        e = m['explain']\n"
        "        assert abs(1 / (1 + math.exp(-e['z'])) - m['confidence']) < 2e-4, m\n"
        "        bands = e['per_band']\n"
        "        assert [b['band'] for b in bands] == list(range(8)), bands\n"
        "        for key in ('onsets', 'aligned', 'hashed'):\n"
        "            assert sum(b[key] for b in bands) == m[key], (key, m)\n"
        "        assert abs(sum(b['expected'] for b in bands) - m['expected']) < 0.05, m\n"
        "        assert e['rival_ratio'] <= 0.5 and e['excess_share'] >= 0, e\n"
        "        a = e['against']\n"
        "        kinds.add(a['kind'])\n"
        "        assert a['score'] == m['rival'], m\n"
        "        if a['kind'] == 'match':\n"
        "            assert a['name'] != m['name'], m\n"
        "            assert sum(b['rival_aligned'] for b in bands) == a['aligned'], m\n"
        "            assert sum(b['rival_hashed'] for b in bands) == a['hashed'], m\n"
        "        else:\n"
        "            assert a['kind'] == 'background' and 'id' not in a, m\n"
        "            assert all('rival_aligned' not in b for b in bands), m\n"
        "    print(r['identified'], r['matches'][0]['explain']['z'] > 0)\n"
        "print(' '.join(sorted(kinds)))\n";
    const auto checked = RunProgram(QUORVEL_PYTHON3, {"-c", script}, result.out, dir_.Directory());
    ASSERT_EQ(checked.status, 0) << checked.err << result.out;
    // Identified exactly when z > 0 (the confidence above 0.5); the two excerpts are, the
    // unknown track is not; rivals of both kinds are met.
    EXPECT_EQ(checked.out, "True True\nTrue True\nFalse False\nbackground match\n") << result.out;
    // Without --explain there is none.
    const auto plain = Quorvel({"query", index_, P("excerpt.wav")}, dir_);
    EXPECT_EQ(plain.out.find("explain"), std::string::npos);
}

// Files that cannot be fingerprinted, and arguments meant as files where code strings
// are taken, say what they are.
TEST_F(QuorvelCli, FilesAndArgumentsThatAreNotWhatTheySeemSaySo) {
    ASSERT_EQ(Quorvel({"add", index_, P("ref0.wav")}, dir_).status, 0);
    dir_.WriteFile("empty.wav", "");
    const auto queried =
        Quorvel({"query", index_, P("missing.wav"), dir_.Directory(), P("empty.wav")}, dir_);
    EXPECT_EQ(queried.status, 1);
    const auto lines = Lines(queried.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Field(lines[0], "error"), "no such file");
    EXPECT_EQ(Field(lines[1], "error"), "is a directory, not an audio file");
    EXPECT_EQ(Field(lines[2], "error"), "is an empty file");

    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"compare", "missing.mp3", P("ref0.wav")},
         "missing.mp3: no such file, and not a code string"},
        {{"compare", P("ref0.wav"), dir_.Directory()},
         dir_.Directory() + ": is a directory, not a code string"},
        {{"compare", P("empty.wav"), P("ref0.wav")}, P("empty.wav") + ": is an empty file"},
        {{"decode", "song.mp3"}, "song.mp3: no such file, and not a code string"},
        {{"decode", P("ref0.wav")}, P("ref0.wav") + ": is a file, not a code string"},
        {{"decode", "/music/song"}, "/music/song: no such file, and not a code string"},
        {{"compare", "eJzz", P("ref0.wav")}, "A: bad zlib"},
    };
    for (const auto& c : cases) {
        const auto run = Quorvel(c.args, dir_);
        EXPECT_EQ(run.status, 1) << c.args[1];
        EXPECT_EQ(run.err.rfind("quorvel: " + c.message, 0), 0u) << run.err;
    }
}

// Command line mistakes are told in one line that says what is wrong and where help is,
// with the usage forms of the command after it; git-style forms are taken.
TEST_F(QuorvelCli, CommandLineMistakesAreToldInOneLine) {
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } mistakes[] = {
        {{}, "no command given; see 'quorvel --help'"},
        {{"frobnicate"}, "unknown command 'frobnicate'; see 'quorvel --help'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'; see 'quorvel --help'"},
        {{"query", "--tpo", "3", index_, "-"},
         "unknown option '--tpo'; see 'quorvel query --help'"},
        {{"query", index_, "-", "--top"},
         "option '--top' needs a value; see 'quorvel query --help'"},
        {{"query", "--top", "2147483648", index_, "-"},
         "bad value '2147483648' for --top: a whole number from 1 to 100; see 'quorvel query "
         "--help'"},
        {{"query", "--top=1e10", index_, "-"}, "bad value '1e10' for --top: a whole number"},
        {{"query", "--top", "0.5", index_, "-"}, "bad value '0.5' for --top: a whole number"},
        {{"query", "--top", "0", index_, "-"}, "bad value '0' for --top: a whole number"},
        {{"query", "--top", "101", index_, "-"}, "bad value '101' for --top: a whole number"},
        {{"query", "--threshold", "nan", index_, "-"},
         "bad value 'nan' for --threshold: a number from 0 to 1; see 'quorvel query --help'"},
        {{"query", "--threshold=inf", index_, "-"}, "bad value 'inf' for --threshold"},
        {{"query", "--threshold", "1.5", index_, "-"}, "bad value '1.5' for --threshold"},
        {{"query", "--threshold", " 0.5", index_, "-"}, "bad value ' 0.5' for --threshold"},
        {{"add", "--batch=0", index_, "-"}, "bad value '0' for --batch: a whole number from 1 to"},
        {{"add", "--batch", "-3", index_, "-"}, "bad value '-3' for --batch"},
        {{"add", index_}, "add needs an index and files (or -); see 'quorvel add --help'"},
        {{"add", index_, "-x"}, "unknown option '-x'; see 'quorvel add --help'"},
        {{"decode", "a", "b"}, "decode needs one code string (or -); see 'quorvel decode --help'"},
        {{"compare", "--top", "3", "a", "b"},
         "unknown option '--top'; see 'quorvel compare --help'"},
        {{"help", "frobnicate"}, "help takes the name of a command"},
    };
    for (const auto& m : mistakes) {
        const auto run = Quorvel(m.args, dir_);
        const std::string shown = m.args.empty() ? "(none)" : m.args[0] + " " + m.args.back();
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        const auto lines = Lines(run.err);
        ASSERT_FALSE(lines.empty()) << shown;
        EXPECT_EQ(lines[0].rfind("quorvel: " + m.first_line, 0), 0u) << lines[0];
        EXPECT_NE(run.err.find("\nusage:\n  quorvel "), std::string::npos) << run.err;
        EXPECT_LE(lines.size(), 30u) << run.err;  // the forms, not the whole usage text
    }

    const auto version = Quorvel({"--version"}, dir_);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quorvel ", 0), 0u);
    EXPECT_NE(version.out.find(" (algorithm version 4.12)\n"), std::string::npos) << version.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"query", "--help"},
                                                 {"query", index_, "-h"},
                                                 {"help", "query"}}) {
        const auto help = Quorvel(args, dir_);
        EXPECT_EQ(help.status, 0) << args[1];
        EXPECT_EQ(help.out.rfind("usage:\n  quorvel query [--top N]", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("at least T (default 0.5)"), std::string::npos);
        EXPECT_EQ(help.out.find("quorvel add"), std::string::npos);  // only this command
    }

    // Options after INDEX and after the files, --name=value, and -- ending the options.
    ASSERT_EQ(Quorvel({"add", index_, P("ref0.wav"), P("ref1.wav"), "--batch=1"}, dir_).status, 0);
    const auto late =
        Quorvel({"query", index_, P("excerpt.wav"), "--top=1", "--threshold", "0.9"}, dir_);
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(std::count(late.out.begin(), late.out.end(), '{'), 2) << late.out;
    EXPECT_EQ(Field(late.out, "name"), P("ref1.wav"));
    const auto dashed = Quorvel({"add", index_, "--", "-f"}, dir_);
    EXPECT_EQ(dashed.err, "quorvel: -f: no such file\n");
    EXPECT_EQ(dashed.status, 1);
}

// A write that fails has its own message and status: standard output on a full device,
// and an index on a file system that fills up, during a batch or when the file is made.
TEST_F(QuorvelCli, WriteFailuresHaveTheirOwnStatus) {
    ASSERT_EQ(Quorvel({"add", index_, P("ref0.wav")}, dir_).status, 0);
    if (access("/dev/full", W_OK) == 0) {
        ProgramOptions full;
        full.stdout_path = "/dev/full";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"query", index_, P("excerpt.wav")}, {"--help"}}) {
            const auto run = RunProgram(QUORVEL_EXE, args, "", dir_.Directory(), full);
            EXPECT_EQ(run.status, 4) << args[0];
            EXPECT_EQ(run.err, "quorvel: cannot write standard output: No space left on device\n");
        }
    }

    // A small file system of its own, in a mount namespace of the test process (the
    // program inherits it), so nothing is left mounted whatever happens.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here (not root?)";
    TempDirectory small;
    if (mount("tmpfs", small.Directory().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    const auto record = RunProgram(QUORVEL_CODEGEN_EXE, {P("ref1.wav")}, "", dir_.Directory()).out;
    const std::string code = match::ReadCodeRecords(record)[0].code;
    std::string input;
    for (int i = 0; i < 400; ++i) input += CodeRecordOf("copy " + std::to_string(i), code) + "\n";
    const std::string index = small.Path("full.qidx");
    const auto added =
        Quorvel({"add", "--batch", "4", "--no-duplicate-check", index, "-"}, dir_, input);
    EXPECT_EQ(added.status, 4) << added.err;
    EXPECT_EQ(added.err.rfind("quorvel: write failed: index " + index + ": ", 0), 0u) << added.err;
    EXPECT_EQ(Lines(added.err).size(), 1u) << added.err;
    // What was printed is what was stored: whole batches, none of the failed one (read
    // with room to open the file again).
    const size_t printed = Lines(added.out).size();
    ASSERT_EQ(mount("tmpfs", small.Directory().c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
    EXPECT_GT(printed, 0u);  // the file system fills up after some batches
    EXPECT_EQ(printed % 4, 0u);
    EXPECT_EQ(match::IndexStore(index, false).Count(), static_cast<int64_t>(printed));

    // No room left at all: making a new index fails to write as well.
    ASSERT_EQ(mount("tmpfs", small.Directory().c_str(), "tmpfs", MS_REMOUNT, "size=256k"), 0);
    std::ofstream(small.Path("filler")) << std::string(1024 * 1024, 'x');
    const auto made = Quorvel({"add", small.Path("new.qidx"), "-"}, dir_, input);
    EXPECT_EQ(made.status, 4) << made.err;
    EXPECT_EQ(made.err.rfind("quorvel: write failed: ", 0), 0u) << made.err;
    EXPECT_NE(made.err.find(small.Path("new.qidx")), std::string::npos) << made.err;
    EXPECT_FALSE(std::filesystem::exists(small.Path("new.qidx")));
    umount2(small.Directory().c_str(), MNT_DETACH);
}

}  // namespace
