// quorvel monitor, run as a child process, on a mix made with ffmpeg: a stretch of a
// known track A, an unknown track C, a stretch of a known track B, concatenated and
// coded to MP3. Its timeline must say A, then unidentified, then B, with boundaries
// within 3.5 s of the true ones and the offsets in A and B
// within 0.1 s; the same from the mix's record on standard input; and its mistakes of
// the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fake_decoder.h"
#include "json_lines.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

constexpr double kBoundaryTolerance = 3.5;  // seconds
constexpr double kOffsetTolerance = 0.1;

class QuorvelMonitor : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffmpeg";
        const char* names[] = {"A.wav", "B.wav", "C.wav"};
        for (int t = 0; t < 3; ++t) {
            dir_.WriteFile(names[t], WavOf(test_signals::Music(60 * 11025, 300 + t)));
        }
        index_ = dir_.Path("refs.qidx");
        dir_.WriteFile("tags.json", "{\"name\":\"" + dir_.Path("A.wav") +
                                        "\",\"metadata\":{\"title\":\"A\"}}\n");
        const ProgramResult added = Run({"add", "--metadata", dir_.Path("tags.json"), index_,
                                         dir_.Path("A.wav"), dir_.Path("B.wav")});
        ASSERT_EQ(added.status, 0) << added.err;
        // A from 10 to 50 s, all of C's first 40 s, B from 5 to 50 s: 40 + 40 + 45 s.
        const std::string graph =
            "[0]atrim=10:50,asetpts=N/SR/TB[a];[2]atrim=0:40,asetpts=N/SR/TB[c];"
            "[1]atrim=5:50,asetpts=N/SR/TB[b];[a][c][b]concat=n=3:v=0:a=1[out]";
        mix_ = dir_.Path("mix.mp3");
        const ProgramResult made = RunProgram(
            "/usr/bin/ffmpeg",
            {"-loglevel", "error", "-y", "-i", dir_.Path("A.wav"), "-i", dir_.Path("B.wav"), "-i",
             dir_.Path("C.wav"), "-filter_complex", graph, "-map", "[out]", "-b:a", "128k", mix_},
            "", dir_.Directory());
        ASSERT_EQ(made.status, 0) << made.err;
    }

    ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunProgram(QUORVEL_EXE, args, input, dir_.Directory());
    }

    // The timeline must be A [0, 40), unidentified [40, 80), B [80, 125).
    void ExpectTimeline(const ProgramResult& result) {
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 3u) << result.out;
        EXPECT_EQ(Field(lines[0], "name"), dir_.Path("A.wav")) << lines[0];
        EXPECT_NE(lines[0].find(",\"metadata\":{\"title\":\"A\"},"), std::string::npos) << lines[0];
        EXPECT_EQ(Number(lines[0], "start"), 0);
        EXPECT_NEAR(Number(lines[0], "end"), 40, kBoundaryTolerance) << lines[0];
        EXPECT_NEAR(Number(lines[0], "offset"), 10, kOffsetTolerance) << lines[0];
        EXPECT_NEAR(Number(lines[0], "scale"), 1, 0.002) << lines[0];
        EXPECT_GE(Number(lines[0], "confidence"), 0.5) << lines[0];

        EXPECT_EQ(lines[1], "{\"start\":" + Field(lines[0], "end") +
                                ",\"end\":" + Field(lines[2], "start") + ",\"identified\":false}");

        EXPECT_EQ(Field(lines[2], "name"), dir_.Path("B.wav")) << lines[2];
        EXPECT_EQ(Field(lines[2], "metadata"), "null") << lines[2];
        const double b_start = Number(lines[2], "start");
        EXPECT_NEAR(b_start, 80, kBoundaryTolerance) << lines[2];
        // B's time at the segment's start: 5 s at 80 s of the mix.
        EXPECT_NEAR(Number(lines[2], "offset"), 5 + (b_start - 80), kOffsetTolerance) << lines[2];
        EXPECT_NEAR(Number(lines[2], "end"), 125, 0.1) << lines[2];  // the mix's end
        EXPECT_GE(std::stoi(Field(lines[2], "windows")), 5) << lines[2];
    }

    TempDirectory dir_;
    std::string index_, mix_;
};

TEST_F(QuorvelMonitor, TellsKnownTracksAndTheUnknownBetweenThem) {
    ExpectTimeline(Run({"monitor", index_, mix_}));
}

// quorvel-codegen's record of the mix, read from standard input, gives the same.
TEST_F(QuorvelMonitor, ReadsTheRecordOfTheMix) {
    const ProgramResult record = RunProgram(QUORVEL_CODEGEN_EXE, {mix_}, "", dir_.Directory());
    ASSERT_EQ(record.status, 0) << record.err;
    ExpectTimeline(Run({"monitor", index_, "-"}, record.out));
}

// The window, the step and the threshold; what is wrong with them, in one line.
TEST_F(QuorvelMonitor, TakesItsOptionsAndTellsTheirMistakes) {
    // A shorter window, and a longer step, find the same timeline.
    ExpectTimeline(Run({"monitor", "--window=15", index_, mix_}));
    ExpectTimeline(Run({"monitor", "--step", "5", index_, mix_}));
    // At threshold 1 only the windows whose confidence reaches 1 count: fewer than at the
    // default (those over a boundary fall short of it), and each segment's best is 1.
    auto windows_counted = [](const ProgramResult& result) {
        int windows = 0;
        for (const std::string& line : Lines(result.out)) {
            if (Field(line, "identified") == "true") windows += std::stoi(Field(line, "windows"));
        }
        return windows;
    };
    const ProgramResult usual = Run({"monitor", index_, mix_});
    const ProgramResult strict = Run({"monitor", "--threshold", "1", index_, mix_});
    EXPECT_EQ(strict.status, 0) << strict.err;
    for (const std::string& line : Lines(strict.out)) {
        if (Field(line, "identified") == "true") {
            EXPECT_EQ(Field(line, "confidence"), "1.0000") << line;
        }
    }
    EXPECT_GT(windows_counted(strict), 0) << strict.out;
    EXPECT_LT(windows_counted(strict), windows_counted(usual)) << strict.out << usual.out;
    ASSERT_FALSE(Lines(strict.out).empty());
    EXPECT_NEAR(Number(Lines(strict.out).back(), "end"), 125, 0.1);

    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"monitor", "--window", "4", index_, mix_},
         "bad value '4' for --window: seconds from 5 to 600"},
        {{"monitor", "--step", "0", index_, mix_},
         "bad value '0' for --step: seconds from 0.5 to the window's length"},
        {{"monitor", "--window", "10", "--step", "12", index_, mix_},
         "the step (12 s) is longer than the window (10 s)"},
        {{"monitor", "--threshold", "2", index_, mix_},
         "bad value '2' for --threshold: a number from 0 to 1"},
        {{"monitor", "--top", "2", index_, mix_}, "unknown option '--top'"},
        {{"monitor", index_}, "monitor needs an index and one recording (or -)"},
        {{"monitor", index_, mix_, mix_}, "monitor needs an index and one recording (or -)"},
    };
    for (const auto& [args, message] : mistakes) {
        const ProgramResult result = Run(args);
        EXPECT_EQ(result.status, 2) << message;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(Lines(result.err).at(0),
                  "quorvel: " + message + "; see 'quorvel monitor --help'");
    }
    // A recording that cannot be read, and an index that is not there.
    const ProgramResult missing = Run({"monitor", index_, dir_.Path("none.mp3")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "quorvel: " + dir_.Path("none.mp3") + ": no such file, and not a code string\n");
    const ProgramResult two = Run({"monitor", index_, "-"}, "[{\"code\":\"\"},{\"code\":\"\"}]");
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("standard input: holds 2 records"), std::string::npos) << two.err;
    const ProgramResult no_index = Run({"monitor", dir_.Path("none.qidx"), mix_});
    EXPECT_EQ(no_index.status, 3) << no_index.err;
}

}  // namespace
