// The quorvel program, run as a child process: adding audio files and quorvel-codegen
// records, identifying queries, comparing, decoding, and its errors and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "code_text.h"
#include "fake_decoder.h"
#include "job/code_records.h"
#include "match_signals.h"
#include "program_run.h"

namespace {

using match_signals::Excerpt;

std::string WavOf(const std::vector<float>& samples) {
    std::vector<int16_t> pcm;
    for (float v : samples)
        pcm.push_back(
            static_cast<int16_t>(std::lround(std::max(-1.0f, std::min(1.0f, v)) * 32767)));
    return Wav(PcmBytes(pcm));
}

ProgramResult Quorvel(const std::vector<std::string>& args, const TempDirectory& dir,
                      const std::string& input = "") {
    return RunProgram(QUORVEL_EXE, args, input, dir.Directory());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A field of a one-line JSON object, as its text ("name" gives the string without quotes).
std::string Field(const std::string& line, const std::string& name, size_t from = 0) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key, from);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    return line.substr(start, line.find_first_of(",}]", start) - start);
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
    EXPECT_NE(added.err.find(P("missing.wav") + ": could not decode"), std::string::npos)
        << added.err;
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
    EXPECT_EQ(lines[3], "{\"query\":\"" + P("missing.wav") + "\",\"error\":\"could not decode\"}");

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

}  // namespace
