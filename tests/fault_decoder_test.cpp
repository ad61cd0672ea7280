// Fault injection for the file job: decoders that fail, die, dawdle, write odd amounts
// or nothing, or cannot run at all, and files that the real decoder cannot read. Each
// case must end in its documented record (a fingerprint of exactly the samples that
// arrived, or "could not decode"), and every job must leave no descriptor open and no
// child process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "expected_records.h"
#include "fake_decoder.h"
#include "input/ffmpeg_stream_input.h"
#include "job/codegen_file.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

struct ReleaseRecord {
    void operator()(codegen_response_t* response) const {
        delete response->codegen;
        std::free(response);
    }
};
using Record = std::unique_ptr<codegen_response_t, ReleaseRecord>;

// The file name is the argument after -i; the name's ending chooses the behaviour.
const char kDecoderBody[] =
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -i ]; then input=$2; shift; fi\n"
    "  shift\n"
    "done\n"
    "pcm=\"$FAKE_DIR/pcm\"\n"
    "case \"$input\" in\n"
    "  *.partial) head -c 40000 \"$pcm\"; exit 3 ;;\n"
    // More than a pipe holds, so the decoder is killed while the reader is still busy.
    "  *.killed) head -c 300000 \"$pcm\"; kill -9 $$ ;;\n"
    "  *.odd) cat \"$pcm\"; printf x ;;\n"
    "  *.nothing) exit 0 ;;\n"
    "  *.complains) echo 'decoder trouble' >&2; exit 1 ;;\n"
    // Output complete, but the decoder keeps its standard output open a while longer.
    "  *.late) cat \"$pcm\"; sleep 0.6 ;;\n"
    // Output complete and closed, but the decoder exits only later.
    "  *.lingers) cat \"$pcm\"; exec >&-; sleep 0.6 ;;\n"
    // A pause in mid-stream, right after the first block of 110250 samples and one byte.
    "  *.stalls) head -c 220501 \"$pcm\"; sleep 0.3; tail -c +220502 \"$pcm\" ;;\n"
    "  *.vanishes) rm -f \"$input\"; cat \"$input\" ;;\n"
    // Ten pieces of an odd size with pauses between them, so that the reader waits often.
    "  *.trickles) i=0; while [ $i -lt 10 ]; do\n"
    "      dd if=\"$pcm\" bs=50001 skip=$i count=1 2>/dev/null; sleep 0.02; i=$((i + 1))\n"
    "    done ;;\n"
    "  *) cat \"$input\" ;;\n"
    "esac";

constexpr int kSamples = 250000;  // 22.7 s, more than two blocks

class DecoderFaultTest : public ::testing::Test {
  protected:
    DecoderFaultTest() : decoder_(kDecoderBody) {}

    void SetUp() override {
        ASSERT_TRUE(AdoptOrphans());
        saved_path_ = ffmpegPath.load();
        descriptors_ = OpenDescriptors();
        const std::vector<float> music = test_signals::Music(kSamples, 77);
        for (float x : music) pcm_.push_back(static_cast<int16_t>(std::lrint(x * 32767.0f)));
        decoder_.WritePcm("pcm", pcm_);
        ffmpegPath.store(decoder_.Directory().c_str());
    }
    void TearDown() override {
        ffmpegPath.store(saved_path_);
        EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptors left open";
        EXPECT_EQ(RemainingChildren(), 0) << "child processes left behind";
    }

    // A file of the given name in the scratch directory (the fake decoder ignores it).
    std::string File(const std::string& name) {
        files_.WriteFile(name, "stands for audio");
        return files_.Path(name);
    }

    // The fingerprint of the first count decoded samples.
    std::unique_ptr<Codegen> Expected(int count, int start_offset) const {
        std::vector<float> samples(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) samples[i] = static_cast<float>(pcm_[i]) / 32768.0f;
        return std::unique_ptr<Codegen>(
            new Codegen(samples.data(), static_cast<unsigned int>(count), start_offset));
    }

    FakeDecoder decoder_;
    TempDirectory files_;
    std::vector<int16_t> pcm_;
    const char* saved_path_ = nullptr;
    int descriptors_ = 0;
};

TEST_F(DecoderFaultTest, EachDecoderBehaviourEndsInItsRecord) {
    struct Case {
        const char* ending;
        bool process_file;  // what ProcessFile reports
        int samples;        // 0: "could not decode"
        bool waits;         // the job cannot end before the decoder exits
    } const cases[] = {
        {".partial", false, 20000, false},  {".killed", false, 150000, false},
        {".odd", true, kSamples, false},    {".nothing", true, 0, false},
        {".complains", false, 0, false},    {".late", true, kSamples, true},
        {".lingers", true, kSamples, true}, {".stalls", true, kSamples, false},
    };
    int tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        const std::string name = File(std::string("song") + c.ending);
        {
            FfmpegStreamInput source;
            EXPECT_EQ(source.ProcessFile(name.c_str(), 0, 0), c.process_file);
            ASSERT_EQ(source.SampleCount(), static_cast<unsigned int>(c.samples));
            for (int i = 0; i < c.samples; ++i) {
                ASSERT_EQ(source.Samples()[i], pcm_[i] / 32768.0f) << "sample " << i;
            }
        }

        std::string job_name = name;
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        Record response(codegen_file(&job_name[0], 4, 0, ++tag));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the decoder's messages leak";
        ASSERT_NE(response, nullptr);
        if (c.waits) {
            EXPECT_GE(seconds, 0.5) << "the job did not wait for the decoder";
        }
        if (c.samples == 0) {
            EXPECT_EQ(response->codegen, nullptr);
            ASSERT_NE(response->error, nullptr);
            EXPECT_EQ(std::string(response->error), CouldNotDecode(name, tag));
            std::free(make_json_string(response.get()));
            continue;
        }
        ASSERT_EQ(response->error, nullptr);
        ASSERT_NE(response->codegen, nullptr);
        EXPECT_EQ(response->samples_decoded, c.samples);
        EXPECT_EQ(response->tag, tag);
        const std::unique_ptr<Codegen> expected = Expected(c.samples, 4);
        EXPECT_GE(expected->CodeCount(), 3);
        EXPECT_EQ(response->codegen->CodeCount(), expected->CodeCount());
        EXPECT_EQ(response->codegen->CodeString(), expected->CodeString());
        std::free(make_json_string(response.get()));
    }
}

TEST_F(DecoderFaultTest, DecoderThatCannotRunGivesCouldNotDecodeQuietly) {
    const std::string name = File("song.mp3");
    // Not executable.
    ASSERT_EQ(chmod(decoder_.Path("ffmpeg").c_str(), 0644), 0);
    // A directory that does not exist, and one that holds no decoder.
    const std::string missing = files_.Path("no such directory");
    const std::string empty = files_.Directory();
    for (const char* directory : {decoder_.Directory().c_str(), missing.c_str(), empty.c_str()}) {
        SCOPED_TRACE(directory);
        ffmpegPath.store(directory);
        std::string job_name = name;
        ::testing::internal::CaptureStderr();
        Record response(codegen_file(&job_name[0], 0, 0, 9));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(response->error, nullptr);
        EXPECT_EQ(std::string(response->error), CouldNotDecode(name, 9));
        EXPECT_EQ(response->codegen, nullptr);
        std::free(make_json_string(response.get()));
    }
}

TEST_F(DecoderFaultTest, FileDeletedAfterTheExistenceCheck) {
    // The decoder removes the file before it reads it: the name existed when the job
    // checked, and is gone when the decoder opens it.
    const std::string name = File("song.vanishes");
    std::string job_name = name;
    Record response(codegen_file(&job_name[0], 0, 0, 3));
    ASSERT_NE(response->error, nullptr);
    EXPECT_EQ(std::string(response->error), CouldNotDecode(name, 3));
    EXPECT_FALSE(std::filesystem::exists(name));
    std::free(make_json_string(response.get()));
}

void IgnoreSignal(int) {}

// A program that uses signals may have handlers installed without SA_RESTART, so that a
// read waiting on the decoder's pipe is interrupted (EINTR) again and again. Such a read
// is no failure of the stream: the job must still get every sample.
TEST_F(DecoderFaultTest, ReadsInterruptedBySignalsLoseNothing) {
    struct sigaction action, previous_action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous_action), 0);
    struct itimerval every_millisecond, previous_timer;
    every_millisecond.it_interval = {0, 1000};
    every_millisecond.it_value = {0, 1000};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_millisecond, &previous_timer), 0);

    const std::string name = File("song.trickles");
    bool ok;
    unsigned int count;
    bool exact = true;
    {
        FfmpegStreamInput source;
        ok = source.ProcessFile(name.c_str(), 0, 0);
        count = source.SampleCount();
        for (unsigned int i = 0; i < count && i < pcm_.size(); ++i) {
            exact = exact && source.Samples()[i] == pcm_[i] / 32768.0f;
        }
    }
    std::string job_name = name;
    Record response(codegen_file(&job_name[0], 0, 0, 1));

    const struct itimerval stop = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);

    EXPECT_TRUE(ok);
    EXPECT_EQ(count, static_cast<unsigned int>(kSamples));
    EXPECT_TRUE(exact) << "samples shifted or changed";
    ASSERT_EQ(response->error, nullptr);
    EXPECT_EQ(response->samples_decoded, kSamples);
    EXPECT_EQ(response->codegen->CodeString(), Expected(kSamples, 0)->CodeString());
}

// The real decoder program on files it cannot decode: a directory, an empty file, a WAV
// header cut short, and bytes that are no audio format at all.
TEST_F(DecoderFaultTest, RealDecoderOnFilesItCannotDecode) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffmpeg";
    ffmpegPath.store("/usr/bin");
    std::filesystem::create_directory(files_.Path("folder.wav"));
    files_.WriteFile("empty.wav", "");
    files_.WriteFile("cut.wav", std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    std::string noise;
    test_signals::Lcg lcg(99);
    for (int i = 0; i < 6000; ++i) noise.push_back(static_cast<char>('A' + lcg.Next() % 26));
    files_.WriteFile("letters.mp3", noise);
    int tag = 100;
    for (const char* name : {"folder.wav", "empty.wav", "cut.wav", "letters.mp3"}) {
        SCOPED_TRACE(name);
        std::string path = files_.Path(name);
        Record response(codegen_file(&path[0], 0, 0, ++tag));
        ASSERT_NE(response->error, nullptr);
        EXPECT_EQ(std::string(response->error), CouldNotDecode(path, tag));
        std::free(make_json_string(response.get()));
    }
}

}  // namespace
