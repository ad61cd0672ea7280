// Sample sources: PCM block reading and conversion, ProcessFile's command handling and
// exit status, the buffer source and its buffer file, and buffer ownership.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fake_decoder.h"
#include "input/audio_buffer_input.h"
#include "input/audio_stream_input.h"

// Array new/delete of this test binary go through malloc/free, and array releases are
// logged, so that a test can see that a source released the buffer it held.
namespace {
// Drives a stub AudioStreamInput whose decoder command is supplied by the test, together with the
// real AudioBufferInput, and compares the resulting floats, counts, return values and stderr text
// with exact expectations. Input reaches the sources as temporary streams, raw files, a redirected
// standard input, shell printf commands or float arrays. Buffer ownership is observed through
// replaced array new and delete, which record each freed address in a fixed log shared by the
// whole binary. A test of a release therefore has to note the held address, clear the log, trigger
// the release and then search the log, in that order.
constexpr int kLogSize = 1024;
// Static storage keeps the logging itself from allocating inside operator delete[]. Standard
// containers with the default allocator use plain operator new, so their storage does not show up
// here.
std::atomic<void*> released_arrays[kLogSize];
std::atomic<int> released_count{0};

// Only the counter is reset. Old addresses stay in the slots but lie beyond the count, so
// WasReleased does not look at them.
void ClearReleaseLog() { released_count.store(0); }

bool WasReleased(const void* p) {
    // The counter keeps rising after the log is full, so it is capped here to stay inside the
    // array. Releases after the first 1024 since the last clear are counted but cannot be found.
    const int n = std::min(released_count.load(), kLogSize);
    for (int i = 0; i < n; ++i) {
        if (released_arrays[i].load() == p) return true;
    }
    return false;
}
}  // namespace

void* operator new[](size_t size) {
    // malloc(0) may return null, which would look like exhaustion and throw. Asking for one byte
    // gives a zero-length array a real address, as new[] must.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete[](void* p) noexcept {
    if (p != nullptr) {
        // fetch_add hands out a distinct slot per call, so releases on different threads do not
        // overwrite each other's entry.
        const int slot = released_count.fetch_add(1);
        if (slot < kLogSize) released_arrays[slot].store(p);
    }
    std::free(p);
}
// Sized deletes must take the same route; otherwise they could miss the log.
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }

namespace {

// Counted in 16-bit values, not bytes: one block is 220500 bytes of the output of Pcm.
constexpr size_t kBlock = 110250;

// Little-endian bytes of the 16-bit values.
std::string Pcm(const std::vector<int16_t>& values) {
    std::string bytes;
    for (int16_t v : values) {
        // Going through uint16_t makes the shift below work on the plain bit pattern: -5 becomes
        // 0xfffb and is written as fb, ff.
        const uint16_t bits = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<char>(bits & 0xff));
        bytes.push_back(static_cast<char>(bits >> 8));
    }
    return bytes;
}

// An anonymous temporary file holding the bytes, positioned at its start.
FILE* StreamOf(const std::string& bytes) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // The rewind does more than move to the start: C requires a flush or reposition between
    // writing to and reading from the same stream. The caller owns the stream, and closing it also
    // deletes the file.
    std::rewind(f);
    return f;
}

// A pattern that visits every 16-bit value, so block joins and conversions both show.
std::vector<int16_t> Pattern(size_t count) {
    std::vector<int16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The multiplier is odd, so 65536 consecutive indices give 65536 different values; index 0
        // gives 7 and index 1 gives 40510, stored as -25026. The block length is not a multiple of
        // 65536, so equal positions in neighbouring blocks hold different values and a repeated or
        // skipped block cannot go unnoticed.
        values[i] = static_cast<int16_t>(static_cast<uint16_t>((i * 40503u + 7u) & 0xffffu));
    }
    return values;
}

// A source whose command is given by the test. It records what ProcessFile had stored
// when the command was asked for, and can refuse every name.
class CommandSource : public AudioStreamInput {
  public:
    explicit CommandSource(std::string command, bool supported = true)
        : command_(std::move(command)), supported_(supported) {}
    std::string GetName() override { return "test command"; }
    bool IsSupported(const char*) override { return supported_; }
    std::string GetCommandLine(const char*) override {
        ++command_requests;
        // The base class fields are copied at this moment, not after ProcessFile returns, which is
        // what proves they were set before the command was requested.
        seen_offset = offset_seconds;
        seen_duration = duration_seconds;
        return command_;
    }
    int command_requests = 0;
    // Starts at a value no test passes, so a request that was never made cannot be mistaken for a
    // stored 0.
    int seen_offset = -1;
    int seen_duration = -1;

  private:
    std::string command_;
    bool supported_;
};

// A path that exists, for ProcessFile's existence test; the commands ignore it.
class ProcessFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::make_unique<TempDirectory>();
        existing_ = directory_->Path("song.raw");
        // Left empty on purpose: samples found after ProcessFile can only have come from the
        // command's output.
        directory_->WriteFile("song.raw", "");
    }
    std::unique_ptr<TempDirectory> directory_;
    std::string existing_;
};

struct ConversionCase {
    int16_t value;
    float expected;
};

// Dividing a 16-bit integer by a power of two is exact in float, so the results are compared with
// plain equality. The range is lopsided: -32768 maps to exactly -1, while 32767 stays just below
// 1.
TEST(ProcessFilePointerTest, ConvertsEachValueToItsQuotientBy32768) {
    const ConversionCase cases[] = {
        {-32768, -1.0f},
        {32767, 32767.0f / 32768.0f},
        {16384, 0.5f},
        {0, 0.0f},
        {1, 1.0f / 32768.0f},
        {-1, -1.0f / 32768.0f},
        {-16385, -16385.0f / 32768.0f},
    };
    std::vector<int16_t> values;
    for (const ConversionCase& c : cases) values.push_back(c.value);
    FILE* f = StreamOf(Pcm(values));
    ASSERT_NE(f, nullptr);
    // The command plays no part when a stream is handed over directly, so an empty one will do.
    CommandSource source("");
    EXPECT_TRUE(source.ProcessFilePointer(f));
    std::fclose(f);
    ASSERT_EQ(source.SampleCount(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(source.Samples()[i], cases[i].expected) << "value " << cases[i].value;
        EXPECT_EQ(source.Samples()[i], static_cast<float>(cases[i].value) / 32768.0f);
    }
}

TEST(ProcessFilePointerTest, ReadsEveryValueAcrossBlockBoundaries) {
    // Just under, at and just over one block, and exactly three blocks.
    for (size_t count : {kBlock - 1, kBlock, kBlock + 1, 3 * kBlock}) {
        const std::vector<int16_t> values = Pattern(count);
        FILE* f = StreamOf(Pcm(values));
        ASSERT_NE(f, nullptr);
        CommandSource source("");
        EXPECT_TRUE(source.ProcessFilePointer(f));
        std::fclose(f);
        // Must stop the test on a wrong count, since the loop below indexes up to count.
        ASSERT_EQ(source.SampleCount(), count);
        // Differences are tallied and checked once, so a broken conversion prints one failure
        // instead of up to 330750.
        size_t mismatches = 0;
        for (size_t i = 0; i < count; ++i) {
            if (source.Samples()[i] != static_cast<float>(values[i]) / 32768.0f) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u) << count << " samples";
    }
}

TEST(ProcessFilePointerTest, EmptyStreamGivesAnEmptyArrayAndSuccess) {
    FILE* f = StreamOf("");
    ASSERT_NE(f, nullptr);
    CommandSource source("");
    EXPECT_TRUE(source.ProcessFilePointer(f));
    std::fclose(f);
    EXPECT_EQ(source.SampleCount(), 0u);
    EXPECT_NE(source.Samples(), nullptr);  // a zero-length array, not "never filled"
}

TEST(ProcessFilePointerTest, TrailingOddByteIsIgnored) {
    // The explicit length is needed because the data begins with a zero byte, where a plain C
    // string would end. Bytes 00 40 form 16384, or 0.5, ff 7f form 32767, and 12 is left without a
    // partner.
    FILE* f = StreamOf(std::string("\x00\x40\xff\x7f\x12", 5));
    ASSERT_NE(f, nullptr);
    CommandSource source("");
    EXPECT_TRUE(source.ProcessFilePointer(f));
    std::fclose(f);
    ASSERT_EQ(source.SampleCount(), 2u);
    EXPECT_EQ(source.Samples()[0], 0.5f);
    EXPECT_EQ(source.Samples()[1], 32767.0f / 32768.0f);
}

TEST(ProcessFilePointerTest, StreamErrorGivesFalseAndPerrorMessage) {
    TempDirectory directory;
    // Three values are on disk and append mode does not truncate them, so the count of 0 checked
    // at the end comes from the failed read and not from an empty file.
    directory.WriteFile("out.raw", Pcm({1, 2, 3}));
    // Reading a stream opened for writing only sets its error indicator.
    FILE* f = std::fopen(directory.Path("out.raw").c_str(), "a");
    ASSERT_NE(f, nullptr);
    CommandSource source("");
    ::testing::internal::CaptureStderr();
    const bool ok = source.ProcessFilePointer(f);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    std::fclose(f);
    EXPECT_FALSE(ok);
    // perror prints its prefix, a colon and the errno text; reading a descriptor opened for
    // writing only sets EBADF.
    EXPECT_EQ(messages, "ProcessFilePointer error: " + std::string(std::strerror(EBADF)) + "\n");
    EXPECT_EQ(source.SampleCount(), 0u);
}

TEST(ProcessFilePointerTest, SecondCallReleasesTheFirstBufferAndStartsFromZero) {
    CommandSource source("");
    FILE* first = StreamOf(Pcm({100, 200, 300}));
    FILE* second = StreamOf(Pcm({-5}));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(source.ProcessFilePointer(first));
    // Saved before the second call replaces it, and afterwards used only as an address to look up,
    // never dereferenced.
    const float* earlier = source.Samples();
    // Without this, an earlier release of a block at the same address would satisfy the check,
    // because malloc reuses addresses.
    ClearReleaseLog();
    ASSERT_TRUE(source.ProcessFilePointer(second));
    std::fclose(first);
    std::fclose(second);
    EXPECT_TRUE(WasReleased(earlier));
    ASSERT_EQ(source.SampleCount(), 1u);
    EXPECT_EQ(source.Samples()[0], -5.0f / 32768.0f);
}

TEST(RawFileTest, ReadsTheFileAndFailsForAMissingOne) {
    TempDirectory directory;
    directory.WriteFile("a.raw", Pcm({-32768, 16384, 7}));
    CommandSource source("");
    EXPECT_TRUE(source.ProcessRawFile(directory.Path("a.raw").c_str()));
    ASSERT_EQ(source.SampleCount(), 3u);
    EXPECT_EQ(source.Samples()[0], -1.0f);
    EXPECT_EQ(source.Samples()[1], 0.5f);
    EXPECT_EQ(source.Samples()[2], 7.0f / 32768.0f);

    CommandSource missing("");
    EXPECT_FALSE(missing.ProcessRawFile(directory.Path("none.raw").c_str()));
    EXPECT_EQ(missing.SampleCount(), 0u);
    // A file that cannot be opened leaves the pointer null, unlike an empty stream, which yields a
    // non-null array of length zero.
    EXPECT_EQ(missing.Samples(), nullptr);
}

TEST(RawFileTest, StandardInputIsReadToItsEnd) {
    TempDirectory directory;
    directory.WriteFile("in.raw", Pcm({3, -3, 32767}));
    // Keeps a second descriptor for the real standard input so that it can be put back after the
    // test.
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    FILE* in = std::fopen(directory.Path("in.raw").c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_GE(dup2(fileno(in), STDIN_FILENO), 0);
    // Closes only the extra descriptor. Descriptor 0 still refers to the same open file, whose
    // offset is 0 because nothing was read through this stream.
    std::fclose(in);
    // The end-of-file flag lives in the stdin object, not in the descriptor, so one left from
    // earlier reading has to be dropped before the redirected data is read.
    clearerr(stdin);
    CommandSource source("");
    const bool ok = source.ProcessStandardInput();
    // Standard input is restored before the result is checked, so a failing ASSERT below cannot
    // leave it redirected for later tests.
    dup2(saved, STDIN_FILENO);
    close(saved);
    clearerr(stdin);
    EXPECT_TRUE(ok);
    ASSERT_EQ(source.SampleCount(), 3u);
    EXPECT_EQ(source.Samples()[0], 3.0f / 32768.0f);
    EXPECT_EQ(source.Samples()[1], -3.0f / 32768.0f);
    EXPECT_EQ(source.Samples()[2], 32767.0f / 32768.0f);
}

TEST_F(ProcessFileTest, ReadsTheCommandOutputAfterStoringOffsetAndDuration) {
    // The doubled backslashes leave octal escapes for the shell's printf: 001 000 is the value 1
    // and 377 177 is 32767, both low byte first.
    CommandSource source("printf '\\001\\000\\377\\177'");
    EXPECT_TRUE(source.ProcessFile(existing_.c_str(), 30, 20));
    EXPECT_EQ(source.seen_offset, 30);
    EXPECT_EQ(source.seen_duration, 20);
    ASSERT_EQ(source.SampleCount(), 2u);
    EXPECT_EQ(source.Samples()[0], 1.0f / 32768.0f);
    EXPECT_EQ(source.Samples()[1], 32767.0f / 32768.0f);
}

TEST_F(ProcessFileTest, FailedCommandGivesFalseAndKeepsWhatItWrote) {
    // Exit status 1, and death by a signal: both false, with the written samples kept.
    for (const char* command :
         {"printf '\\000\\100\\000\\300'; exit 1", "printf '\\000\\100\\000\\300'; kill -9 $$"}) {
        // The bytes 000 100 make 16384 and 000 300 make -16384, hence 0.5 and -0.5. In the second
        // command the shell kills itself, so it ends with a signal and no exit status of its own.
        CommandSource source(command);
        EXPECT_FALSE(source.ProcessFile(existing_.c_str(), 0, 0)) << command;
        ASSERT_EQ(source.SampleCount(), 2u) << command;
        EXPECT_EQ(source.Samples()[0], 0.5f);
        EXPECT_EQ(source.Samples()[1], -0.5f);
    }
}

TEST_F(ProcessFileTest, MissingOrUnsupportedFileFailsSilentlyWithoutRunningACommand) {
    // Had this command run, its two bytes would have produced one sample, so a count of 0 also
    // shows that nothing was executed.
    CommandSource missing("printf 'xx'");
    CommandSource refused("printf 'xx'", /*supported=*/false);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.ProcessFile(directory_->Path("absent.mp3").c_str(), 1, 2));
    EXPECT_FALSE(refused.ProcessFile(existing_.c_str(), 1, 2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (CommandSource* source : {&missing, &refused}) {
        EXPECT_EQ(source->command_requests, 0);
        EXPECT_EQ(source->SampleCount(), 0u);
        EXPECT_EQ(source->Samples(), nullptr);
    }
}

TEST_F(ProcessFileTest, EmptyCommandIsReportedWithTheFileName) {
    CommandSource source("");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(source.ProcessFile(existing_.c_str(), 0, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "AudioStreamInput::ProcessFile can't open " + existing_ + "\n");
    // One request shows that the existence and support checks had passed and that the empty
    // command itself caused the failure.
    EXPECT_EQ(source.command_requests, 1);
    EXPECT_EQ(source.SampleCount(), 0u);
    EXPECT_EQ(source.Samples(), nullptr);

    // The buffer source has no command, so it cannot process a file either.
    AudioBufferInput buffer;
    ::testing::internal::CaptureStderr();
    // AudioBufferInput accepts every name, so the call gets as far as the empty command and prints
    // the message instead of failing silently.
    EXPECT_FALSE(buffer.ProcessFile(existing_.c_str(), 0, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "AudioStreamInput::ProcessFile can't open " + existing_ + "\n");
}

TEST(AudioBufferInputTest, NameCommandAndPrivateCopy) {
    AudioBufferInput input;
    EXPECT_EQ(input.GetName(), "direct buffer");
    EXPECT_EQ(input.GetCommandLine("x.mp3"), "");
    EXPECT_TRUE(input.IsSupported("anything"));
    EXPECT_EQ(input.Samples(), nullptr);
    EXPECT_EQ(input.SampleCount(), 0u);

    std::vector<float> source = {0.25f, -1.5f, 3.0f};
    input.SetBuffer(source.data(), 3);
    source[0] = 99.0f;  // the caller's buffer stays the caller's
    ASSERT_EQ(input.SampleCount(), 3u);
    EXPECT_NE(input.Samples(), source.data());
    EXPECT_EQ(input.Samples()[0], 0.25f);
    EXPECT_EQ(input.Samples()[1], -1.5f);
    EXPECT_EQ(input.Samples()[2], 3.0f);
}

TEST(AudioBufferInputTest, SecondSetBufferReleasesTheFirst) {
    AudioBufferInput input;
    const float first[] = {1.0f, 2.0f};
    const float second[] = {-4.0f};
    input.SetBuffer(first, 2);
    const float* earlier = input.Samples();
    ClearReleaseLog();
    input.SetBuffer(second, 1);
    EXPECT_TRUE(WasReleased(earlier));
    ASSERT_EQ(input.SampleCount(), 1u);
    EXPECT_EQ(input.Samples()[0], -4.0f);

    // A null pointer is accepted along with a count of 0 and empties the source.
    input.SetBuffer(nullptr, 0);
    EXPECT_EQ(input.SampleCount(), 0u);
}

TEST(AudioBufferInputTest, SaveBufferWritesCountOneAndTheFloats) {
    TempDirectory directory;
    const float values[] = {1.0f, -2.0f, 0.5f, 3.0517578125e-05f};
    AudioBufferInput input;
    input.SetBuffer(values, 4);
    const std::string path = directory.Path("buffer.bin");
    input.SaveBuffer(path.c_str());

    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Reading back right after SaveBuffer also requires that it has already flushed
    // its file.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two 4-byte words and four 4-byte floats make 24 bytes, each stored low byte first.
    const unsigned char expected[24] = {
        0x04, 0x00, 0x00, 0x00,  // count
        0x01, 0x00, 0x00, 0x00,  // the value 1
        0x00, 0x00, 0x80, 0x3f,  // 1.0
        0x00, 0x00, 0x00, 0xc0,  // -2.0
        0x00, 0x00, 0x00, 0x3f,  // 0.5
        0x00, 0x00, 0x00, 0x38,  // 2^-15
    };
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 24), 0);

    // A file that cannot be created is simply not written.
    const std::string impossible = directory.Path("no/such/dir/buffer.bin");
    input.SaveBuffer(impossible.c_str());
    EXPECT_NE(access(impossible.c_str(), F_OK), 0);
}

TEST(AudioBufferInputTest, DeletingThroughTheBaseReleasesTheBuffer) {
    const float values[] = {1.0f, 2.0f, 3.0f};
    AudioBufferInput* buffer = new AudioBufferInput();
    buffer->SetBuffer(values, 3);
    // Has to be fetched while the object is alive; after the delete only the address may be
    // compared.
    const float* held = buffer->Samples();
    AudioStreamInput* base = buffer;
    ClearReleaseLog();
    // Deleting through the base pointer reaches the derived object correctly only because the base
    // destructor is virtual.
    delete base;
    EXPECT_TRUE(WasReleased(held));
}

}  // namespace
