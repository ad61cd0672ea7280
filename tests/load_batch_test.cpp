// Load: a batch of more than 2000 short files through quorvel-codegen -s: copies of a
// few dozen raw PCM files and of small WAV files (decoded by the real decoder program),
// mixed with missing files, corrupt WAV files, empty files and one-byte files. Every
// file must get exactly one record, with its own tag, of the right kind and, for the
// decodable ones, with the fingerprint of exactly its samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "expected_records.h"
#include "fake_decoder.h"
#include "job/codegen_file.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

// Raw files are copied to the output as they are; WAV files go to the real decoder.
const char kDecoderBody[] =
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -i ]; then input=$2; fi\n"
    "  shift\n"
    "done\n"
    "case \"$input\" in\n"
    "  *.wav) exec /usr/bin/ffmpeg -nostdin -i \"$input\" -ac 1 -ar 11025 -f s16le - ;;\n"
    "  *) exec cat \"$input\" ;;\n"
    "esac";

TEST(BatchLoad, MoreThan2000FilesGiveOneRightRecordEach) {
    ASSERT_TRUE(AdoptOrphans());
    TempDirectory files;
    FakeDecoder decoder(kDecoderBody);

    constexpr int kContents = 24;
    std::vector<std::vector<int16_t>> contents;
    for (int k = 0; k < kContents; ++k) {
        const std::vector<float> music = test_signals::Music(2 * 11025 + 301 * k, 1000 + k);
        std::vector<int16_t> pcm;
        for (float x : music) pcm.push_back(static_cast<int16_t>(std::lrint(x * 32767.0f)));
        contents.push_back(pcm);
        files.WriteFile("content" + std::to_string(k) + ".raw", PcmBytes(pcm));
        files.WriteFile("content" + std::to_string(k) + ".wav", Wav(PcmBytes(pcm)));
    }

    struct Entry {
        std::string name;
        int content;               // -1: "could not decode"
        std::string problem = "";  // what standard error says of it, if anything
    };
    std::vector<Entry> entries;
    const bool have_ffmpeg = access("/usr/bin/ffmpeg", X_OK) == 0;
    for (int i = 0; i < 2150; ++i) {
        const std::string stem = files.Path("f" + std::to_string(i));
        const int k = i % kContents;
        switch (i % 43) {
            case 7:  // missing
                entries.push_back({stem + ".raw", -1, "no such file"});
                break;
            case 11:  // empty
                files.WriteFile("f" + std::to_string(i) + ".raw", "");
                entries.push_back({stem + ".raw", -1, "is empty"});
                break;
            case 13:  // one byte: no whole sample
                files.WriteFile("f" + std::to_string(i) + ".raw", "x");
                entries.push_back({stem + ".raw", -1});
                break;
            case 17:  // a WAV file cut inside its header
                if (!have_ffmpeg) continue;
                files.WriteFile("f" + std::to_string(i) + ".wav",
                                Wav(PcmBytes(contents[k])).substr(0, 40));
                entries.push_back({stem + ".wav", -1});
                break;
            case 19:
            case 29:  // a WAV file for the real decoder
                if (!have_ffmpeg) continue;
                std::filesystem::copy_file(files.Path("content" + std::to_string(k) + ".wav"),
                                           stem + ".wav");
                entries.push_back({stem + ".wav", k});
                break;
            default:
                std::filesystem::copy_file(files.Path("content" + std::to_string(k) + ".raw"),
                                           stem + ".raw");
                entries.push_back({stem + ".raw", k});
        }
    }
    std::string list;
    for (const Entry& entry : entries) list += entry.name + "\n";

    // The records the program must print, up to the timings, from the pipeline run here.
    std::vector<std::string> fingerprints;
    for (const std::vector<int16_t>& pcm : contents) {
        std::vector<float> samples;
        for (int16_t v : pcm) samples.push_back(static_cast<float>(v) / 32768.0f);
        const Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), 0);
        EXPECT_GE(codegen.CodeCount(), 3);
        fingerprints.push_back(
            ", \"given_duration\":0, \"start_offset\":0, \"version\":4.12, "
            "\"codegen_time\":, \"decode_time\":}, \"code_count\":" +
            std::to_string(codegen.CodeCount()) + ", \"code\":\"" + codegen.CodeString() +
            "\", \"tag\":");
    }

    const ProgramResult run = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, list, files.Directory(),
                                         ProgramOptions{decoder.Directory()});
    EXPECT_EQ(run.status, 0);
    // Standard error names the missing and the empty files, in any order.
    std::vector<std::string> messages, expected_messages;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) messages.push_back(line);
    for (const Entry& entry : entries) {
        if (!entry.problem.empty())
            expected_messages.push_back(std::string(QUORVEL_CODEGEN_EXE) + ": " + entry.name +
                                        ": " + entry.problem);
    }
    std::sort(messages.begin(), messages.end());
    std::sort(expected_messages.begin(), expected_messages.end());
    EXPECT_EQ(messages, expected_messages);
    std::string problem;
    const std::vector<std::string> elements = ArrayElements(run.out, &problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(elements.size(), entries.size());
    std::map<int, std::string> records;
    for (const std::string& element : elements) {
        const int tag = RecordTag(element);
        ASSERT_TRUE(tag >= 0 && tag < static_cast<int>(entries.size())) << element;
        ASSERT_TRUE(records.emplace(tag, element).second) << "tag " << tag << " twice";
    }
    int wrong = 0;
    for (int tag = 0; tag < static_cast<int>(entries.size()); ++tag) {
        const Entry& entry = entries[tag];
        const std::string expected =
            entry.content < 0
                ? CouldNotDecode(entry.name, tag)
                : "{\"metadata\":{\"filename\":\"" + escape(entry.name) +
                      "\", \"samples_decoded\":" + std::to_string(contents[entry.content].size()) +
                      fingerprints[entry.content] + std::to_string(tag) + "}";
        if (WithoutTimes(records.at(tag)) != expected && ++wrong <= 5) {
            ADD_FAILURE() << "tag " << tag << " (" << entry.name << "): " << records.at(tag);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(RemainingChildren(), 0) << "processes left behind";
}

}  // namespace
