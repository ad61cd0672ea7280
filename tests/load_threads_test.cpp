// Load on the path of the Java entry point: file jobs (codegen_file, then
// make_json_string, then the release of the record) from many threads at once, as
// overlapping genCode calls run them, while other threads keep storing the decoder
// directory. Every result must equal the one the same job gives alone, and the jobs
// must leave no descriptor open and no child process behind. Built under
// ThreadSanitizer, this is the race check of that path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "input/ffmpeg_stream_input.h"
#include "job/codegen_file.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

// One job as a genCode call runs it: the record, its JSON text, then the release.
std::string RunJob(const std::string& name, int offset, int duration, int tag) {
    std::string text = name;
    codegen_response_t* response = codegen_file(&text[0], offset, duration, tag);
    char* json = make_json_string(response);
    const std::string result = json;
    delete response->codegen;
    std::free(response);
    std::free(json);
    return result;
}

TEST(ConcurrentJobs, ManyThreadsGiveTheResultsOfSingleJobs) {
    ASSERT_TRUE(AdoptOrphans());
    const char* saved = ffmpegPath.load();
    const int descriptors = OpenDescriptors();
    {
        // Two decoder directories with the same decoder, so that whichever directory a
        // job reads, its result is the same.
        const std::string body =
            "while [ $# -gt 0 ]; do\n"
            "  if [ \"$1\" = -i ]; then input=$2; fi\n"
            "  shift\n"
            "done\n"
            "exec cat \"$input\"";
        FakeDecoder first(body), second(body);
        TempDirectory files;
        struct Job {
            std::string name;
            int offset, duration;
            std::string expected;
        };
        std::vector<Job> jobs;
        for (int k = 0; k < 6; ++k) {
            const std::vector<float> music = test_signals::Music(22050 + 997 * k, 40 + k);
            std::string pcm;
            for (float x : music) {
                const uint16_t v = static_cast<uint16_t>(std::lrint(x * 32767.0f));
                pcm.push_back(static_cast<char>(v & 0xFF));
                pcm.push_back(static_cast<char>(v >> 8));
            }
            const std::string name = "song \"" + std::to_string(k) + "\".raw";
            files.WriteFile(name, pcm);
            jobs.push_back({files.Path(name), k, 2 * k, ""});
        }
        jobs.push_back({files.Path("missing.raw"), 0, 0, ""});
        jobs.push_back({files.Path(std::string(3000, 'n')), 1, 1, ""});  // missing, long

        ffmpegPath.store(first.Directory().c_str());
        for (size_t j = 0; j < jobs.size(); ++j) {
            jobs[j].expected = WithoutTimes(
                RunJob(jobs[j].name, jobs[j].offset, jobs[j].duration, static_cast<int>(j)));
        }
        ASSERT_NE(jobs[0].expected.find("\"code_count\":"), std::string::npos) << jobs[0].expected;

        constexpr int kThreads = 8;
        constexpr int kCallsPerThread = 12;
        std::atomic<bool> running{true};
        std::atomic<int> wrong{0};
        std::vector<std::string> first_wrong(kThreads);
        // Last writer wins: two threads keep switching the decoder directory.
        std::vector<std::thread> switchers;
        for (int s = 0; s < 2; ++s) {
            switchers.emplace_back([&, s] {
                while (running.load()) {
                    ffmpegPath.store((s == 0 ? first : second).Directory().c_str());
                    std::this_thread::yield();
                }
            });
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int c = 0; c < kCallsPerThread; ++c) {
                    const size_t j = static_cast<size_t>(t * 5 + c) % jobs.size();
                    const std::string result = WithoutTimes(RunJob(
                        jobs[j].name, jobs[j].offset, jobs[j].duration, static_cast<int>(j)));
                    if (result != jobs[j].expected && wrong.fetch_add(1) == 0) {
                        first_wrong[t] = result;
                    }
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
        running.store(false);
        for (std::thread& switcher : switchers) switcher.join();
        EXPECT_EQ(wrong.load(), 0);
        for (const std::string& result : first_wrong) {
            if (!result.empty()) ADD_FAILURE() << result;
        }
        ffmpegPath.store(saved);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
    EXPECT_EQ(RemainingChildren(), 0) << "child processes left behind";
}

}  // namespace
