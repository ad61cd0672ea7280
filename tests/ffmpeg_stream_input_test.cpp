// The decoder command of FfmpegStreamInput, run through a fake decoder script, and the
// audio extension test.
#include "input/ffmpeg_stream_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_decoder.h"

namespace {

// Exposes the offset and duration that ProcessFile stores before asking for the command.
class CommandInput : public FfmpegStreamInput {
  public:
    // Both fields are overwritten on each call, so one object can build many commands in a row
    // without values left over from the last one.
    std::string Command(const char* filename, int offset, int duration) {
        offset_seconds = offset;
        duration_seconds = duration;
        return GetCommandLine(filename);
    }
};

// Keeps ffmpegPath and the working directory as they were before the test.
class DecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the pointer is saved, not the text, so restoring it puts back exactly what was
        // there, null included.
        saved_path_ = ffmpegPath.load();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
    }
    void TearDown() override {
        ffmpegPath.store(saved_path_);
        // Going back happens here, before the members of a derived fixture are destroyed, so a
        // scratch directory is no longer the working directory when its owner goes away.
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
    const char* saved_path_ = nullptr;
    std::string saved_cwd_;
};

using CommandLineTest = DecoderTest;

TEST_F(CommandLineTest, OffsetAndDurationOptions) {
    // With a null directory the program is written as a bare, unquoted ffmpeg, which leaves the
    // shell to find it on the search path.
    ffmpegPath.store(nullptr);
    struct Case {
        int offset, duration;
        const char* expected;
    };
    // The two options come as a pair, duration before offset: one nonzero value is enough to bring
    // in both, so 5 and 0 give "-t 0 -ss 5". Only when both are zero are they left out. A negative
    // offset is nonzero too and is printed with its sign.
    const Case cases[] = {
        {0, 0, "ffmpeg -i 'song.mp3' -ac 1 -ar 11025 -f s16le - 2>/dev/null"},
        {30, 20, "ffmpeg -i 'song.mp3' -ac 1 -ar 11025 -f s16le -t 20 -ss 30 - 2>/dev/null"},
        {5, 0, "ffmpeg -i 'song.mp3' -ac 1 -ar 11025 -f s16le -t 0 -ss 5 - 2>/dev/null"},
        {0, 20, "ffmpeg -i 'song.mp3' -ac 1 -ar 11025 -f s16le -t 20 -ss 0 - 2>/dev/null"},
        {-3, 0, "ffmpeg -i 'song.mp3' -ac 1 -ar 11025 -f s16le -t 0 -ss -3 - 2>/dev/null"},
    };
    for (const Case& c : cases) {
        CommandInput input;
        EXPECT_EQ(input.Command("song.mp3", c.offset, c.duration), c.expected)
            << "offset " << c.offset << " duration " << c.duration;
    }
}

TEST_F(CommandLineTest, ProgramDirectoryAndNameAreSingleQuoted) {
    CommandInput input;
    ffmpegPath.store("/opt/decoder");
    EXPECT_EQ(input.Command("a b.mp3", 0, 0),
              "'/opt/decoder/ffmpeg' -i 'a b.mp3' -ac 1 -ar 11025 -f s16le - 2>/dev/null");
    ffmpegPath.store("/opt/it's here");
    // A single-quoted shell word can't hold a single quote, so each one becomes '\'': close the
    // word, add an escaped quote, open it again. Double quotes and the dollar sign need no escape,
    // since they are literal inside single quotes.
    EXPECT_EQ(input.Command("it's \"$x\".mp3", 0, 0),
              "'/opt/it'\\''s here/ffmpeg' -i 'it'\\''s \"$x\".mp3' -ac 1 -ar 11025 -f s16le - "
              "2>/dev/null");
    // The name is kept byte for byte, a leading dash included.
    ffmpegPath.store("");
    EXPECT_EQ(input.Command("-y.mp3", 1, 2),
              "'/ffmpeg' -i '-y.mp3' -ac 1 -ar 11025 -f s16le -t 2 -ss 1 - 2>/dev/null");
}

TEST_F(CommandLineTest, CommandThatDoesNotFitTheBufferIsEmpty) {
    ffmpegPath.store("/opt/decoder");
    CommandInput input;
    // Everything but the name, with the two quotes around it counted: 66 characters for this
    // directory. That leaves 4029 for a name without single quotes before the command reaches
    // 4095.
    const size_t fixed = input.Command("", 0, 0).size();
    const std::string fits(4095 - fixed, 'n');
    EXPECT_EQ(input.Command(fits.c_str(), 0, 0).size(), 4095u);
    EXPECT_EQ(input.Command((fits + "n").c_str(), 0, 0), "");
    // The options of offset and duration count too.
    EXPECT_EQ(input.Command(fits.c_str(), 30, 20), "");
    // Quoting makes each single quote four characters long.
    const std::string quotes(1024, '\'');
    // 1024 quotes grow to 4096 characters on their own, over the limit before the rest is added.
    // The 900 below grow to 3600 and fit.
    EXPECT_EQ(input.Command(quotes.c_str(), 0, 0), "");
    EXPECT_EQ(input.Command(quotes.substr(0, 900).c_str(), 0, 0).size(), fixed + 3600);
}

// A fake decoder that records its arguments and prints a known PCM stream, run from a
// scratch working directory that holds nothing but the audio files the test makes.
class FakeDecoderTest : public DecoderTest {
  protected:
    FakeDecoderTest()
        : decoder_(FakeDecoder::RecordArguments() + "\n" + FakeDecoder::PrintFile()) {}
    void SetUp() override {
        // The base must run first: it saves the path and working directory that the lines below
        // replace.
        DecoderTest::SetUp();
        decoder_.WritePcm("pcm", {0, 16384, -32768, 32767, -1});
        ffmpegPath.store(decoder_.Directory().c_str());
        ASSERT_EQ(chdir(scratch_.Directory().c_str()), 0);
    }
    // The content is never decoded, because the fake decoder prints its own stream. The name is
    // recorded so that a test can compare the directory with what it made itself.
    void CreateAudioFile(const std::string& name) {
        scratch_.WriteFile(name, "not really audio");
        created_.insert(name);
    }
    std::set<std::string> ScratchContents() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.Directory())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The arguments when offset and duration are both zero. The shell has removed the quotes and
    // handled the redirection by then, so neither appears here.
    static std::vector<std::string> ExpectedArguments(const std::string& name) {
        return {"-i", name, "-ac", "1", "-ar", "11025", "-f", "s16le", "-"};
    }

    // ffmpegPath points into text obtained from this member, which outlives TearDown, where the
    // old pointer is put back.
    FakeDecoder decoder_;
    TempDirectory scratch_;
    std::set<std::string> created_;
};

TEST_F(FakeDecoderTest, EveryNameArrivesAsOneUnchangedArgument) {
    // A name that escaped its quotes would leave a trace: the touch commands would create a file
    // called pwned in the working directory, and the redirection would create one called d.
    const std::vector<std::string> names = {
        "with \"double\" quotes.mp3",
        "it's.mp3",
        "'; touch pwned; '.mp3",
        "$HOME and ${PATH}.mp3",
        "$(touch pwned).mp3",
        "`touch pwned`.mp3",
        "a; touch pwned; b.mp3",
        "a && touch pwned || b | c > d < e & f.mp3",
        "two  spaces\tand tab.mp3",
        "line\nbreak\n.mp3",
        "back\\slash \\'.mp3",
        "glob * ? [a].mp3",
        "-starts-with-dash.mp3",
        "Caf\xC3\xA9 No\xC3\xABl \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.flac",
        "#comment.mp3",
        "~tilde.mp3",
    };
    for (const std::string& name : names) {
        CreateAudioFile(name);
        // Without this, the record of the previous name could stand in for a decoder that didn't
        // run. Removing a file that doesn't exist yet, as in the first round, is not an error.
        std::filesystem::remove(decoder_.Path("args"));
        FfmpegStreamInput input;
        EXPECT_TRUE(input.ProcessFile(name.c_str(), 0, 0)) << name;
        EXPECT_EQ(decoder_.Arguments(), ExpectedArguments(name)) << name;
        // A fatal check, because the loop below reads five samples by index.
        ASSERT_EQ(input.SampleCount(), 5u) << name;
        // Each 16-bit value is divided by 32768, so 16384 gives 0.5 and -32768 gives -1, while
        // 32767 stays just below 1. These quotients are exact in a float, which allows comparison
        // with plain equality.
        const float expected[] = {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(input.Samples()[i], expected[i]) << name;
    }
    // Nothing the names hold ran as a command: the working directory still holds
    // exactly the files made here.
    EXPECT_EQ(ScratchContents(), created_);
}

TEST_F(FakeDecoderTest, OffsetAndDurationReachTheDecoder) {
    CreateAudioFile("song.mp3");
    FfmpegStreamInput input;
    EXPECT_TRUE(input.ProcessFile("song.mp3", 30, 20));
    EXPECT_EQ(decoder_.Arguments(),
              (std::vector<std::string>{"-i", "song.mp3", "-ac", "1", "-ar", "11025", "-f", "s16le",
                                        "-t", "20", "-ss", "30", "-"}));
}

TEST_F(FakeDecoderTest, DirectoryWithQuotesAndSpaces) {
    FakeDecoder odd(FakeDecoder::RecordArguments() + "\n" + FakeDecoder::PrintFile(),
                    "it's a \"dir\" $(touch pwned)");
    // Two samples instead of the fixture's five, so the count below also tells which decoder ran.
    odd.WritePcm("pcm", {100, -100});
    ffmpegPath.store(odd.Directory().c_str());
    CreateAudioFile("song.wav");
    FfmpegStreamInput input;
    EXPECT_TRUE(input.ProcessFile("song.wav", 0, 0));
    EXPECT_EQ(odd.Arguments(), ExpectedArguments("song.wav"));
    EXPECT_EQ(input.SampleCount(), 2u);
    EXPECT_EQ(ScratchContents(), created_);
}

TEST_F(FakeDecoderTest, UnsetDirectoryFindsTheProgramOnTheSearchPath) {
    const char* old = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    // The fake directory goes first so that it wins over an installed ffmpeg; the old entries stay
    // so that other programs can still be found.
    ASSERT_EQ(setenv("PATH", (decoder_.Directory() + ":" + saved).c_str(), 1), 0);
    ffmpegPath.store(nullptr);
    CreateAudioFile("song.mp3");
    FfmpegStreamInput input;
    // The result is kept and checked only after the search path is restored, so a failed
    // expectation can't leave it changed for later tests.
    const bool ok = input.ProcessFile("song.mp3", 0, 0);
    ASSERT_EQ(setenv("PATH", saved.c_str(), 1), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoder_.Arguments(), ExpectedArguments("song.mp3"));
    EXPECT_EQ(input.SampleCount(), 5u);
}

TEST_F(FakeDecoderTest, CommandTooLongForTheBufferDoesNotRun) {
    // Names padded with "./" so that the path stays a valid, existing file name while the
    // command reaches exactly 4095 (runs) and 4096 characters (does not).
    CommandInput probe;
    // Measured rather than written as a number, since it depends on the length of the fake
    // decoder's directory.
    const size_t fixed = probe.Command("", 0, 0).size();
    const size_t length = 4095 - fixed;
    // The loop stops with 23 or 24 characters left for the file name itself, which keeps that name
    // short however long the path is. With 24 left, the name that fits is 20 letters plus ".wav",
    // and the other has 21 letters.
    std::string padding;
    while (length - padding.size() > 24) padding += "./";
    const std::string fits = padding + std::string(length - padding.size() - 4, 'a') + ".wav";
    const std::string too_long = padding + std::string(length - padding.size() - 3, 'a') + ".wav";
    // The padding only repeats the current directory, so the file is created under its bare name.
    // Both files exist, which leaves the command's length as the reason for the refusal below.
    CreateAudioFile(fits.substr(padding.size()));
    CreateAudioFile(too_long.substr(padding.size()));
    ASSERT_EQ(probe.Command(fits.c_str(), 0, 0).size(), 4095u);

    FfmpegStreamInput runs;
    EXPECT_TRUE(runs.ProcessFile(fits.c_str(), 0, 0));
    EXPECT_EQ(decoder_.Arguments(), ExpectedArguments(fits));
    // Clears the record of the successful run, so that its absence at the end shows that the
    // second command never started the decoder.
    std::filesystem::remove(decoder_.Path("args"));

    FfmpegStreamInput refused;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(refused.ProcessFile(too_long.c_str(), 0, 0));
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, "AudioStreamInput::ProcessFile can't open " + too_long + "\n");
    EXPECT_EQ(refused.SampleCount(), 0u);
    EXPECT_FALSE(decoder_.Exists("args"));
}

TEST(IsAudioFileTest, ExtensionTable) {
    struct Case {
        const char* name;
        bool expected;
    };
    // Letter case is ignored, but the dot is required and the extension must end the name, so a
    // trailing space or an extra letter is refused. Names shorter than an extension, down to the
    // empty one, test reads before the start.
    const Case cases[] = {
        {"song.MP3", true},
        {"a.aiff", true},
        {"x.Flac", true},
        {".MP3", true},
        {"b.m4a", true},
        {"c.Mp4", true},
        {"d.AIF", true},
        {"e.au", true},
        {"f.WAV", true},
        {"g.aac", true},
        {"h.FLV", true},
        {"dir.txt/track.wav", true},
        {"song.mp3.txt", false},
        {"mp3", false},
        {"", false},
        {"a", false},
        {".", false},
        {"u", false},
        {"au", false},
        {".a", false},
        {"song.ogg", false},
        {"song.mp3 ", false},
        {"x.fla", false},
        {"x.aifff", false},
        {"song_mp3", false},
        {"\xC9.MP3x", false},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy, so that a read before the start or past the end of
        // the name is caught by the address sanitizer.
        const size_t size = std::strlen(c.name) + 1;
        std::unique_ptr<char[]> name(new char[size]);
        std::memcpy(name.get(), c.name, size);
        // The quotes in the message make an empty name or a trailing space visible.
        EXPECT_EQ(FFMPEG::IsAudioFile(name.get()), c.expected) << '"' << c.name << '"';
    }
}

}  // namespace
