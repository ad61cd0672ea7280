// Memory running out in one record of quorvel add, query and decode, in process: every
// allocation above a limit fails, and a record whose code string inflates beyond it
// (within the size bound of the reader) is told "out of memory" while the records
// around it are added and answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/code_string.h"
#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "quorvel/commands.h"
#include "test_signals.h"

namespace {

// Allocations larger than this fail.
std::atomic<size_t> largest_allocation{std::numeric_limits<size_t>::max()};

void* allocate(std::size_t size) {
    if (size > largest_allocation.load()) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// quorvel_main with args and input, allocations above limit bytes failing.
Outcome Quorvel(std::vector<std::string> args, const std::string& input, size_t limit) {
    args.insert(args.begin(), "quorvel");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    std::istringstream in(input);
    std::ostringstream out, err;
    largest_allocation = limit;
    const int status = quorvel_main(static_cast<int>(argv.size()), argv.data(), in, out, err);
    largest_allocation = std::numeric_limits<size_t>::max();
    return {status, out.str(), err.str()};
}

std::string RecordOf(const std::string& name, const std::string& code) {
    return "{\"metadata\":{\"filename\":\"" + name + "\"}, \"code\":\"" + code + "\"}";
}

TEST(QuorvelOutOfMemory, OneRecordFailsAndTheOthersAreDone) {
    // The matcher's inverted lists take one block of 8 MB (a start per tempo key), the
    // large record's code text one of 10 MB.
    const size_t kLimit = 9 << 20;
    std::vector<std::string> codes;
    for (uint32_t seed : {11u, 12u}) {
        const std::vector<float> samples = test_signals::Music(30 * 11025, seed);
        codes.push_back(
            Codegen(samples.data(), static_cast<unsigned>(samples.size()), 0).CodeString());
    }
    // 10 MB of code text: within the reader's bound, beyond the allocations allowed.
    const size_t kLargeText = 10000000;
    ASSERT_LT(kLargeText, kMaxCodeTextBytes);
    const std::string large = DeflateCodeText(std::string(kLargeText, '0'));
    const std::string input = "[" + RecordOf("one", codes[0]) + ",\n" + RecordOf("large", large) +
                              ",\n" + RecordOf("two", codes[1]) + "]\n";
    TempDirectory dir;
    const std::string index = dir.Path("refs.qidx");

    const Outcome added = Quorvel({"add", index, "-"}, input, kLimit);
    EXPECT_EQ(added.status, kQuorvelSomeFailed);
    EXPECT_EQ(added.out, "{\"id\":1,\"name\":\"one\"}\n{\"id\":2,\"name\":\"two\"}\n");
    EXPECT_EQ(added.err, "quorvel: large: out of memory\n");

    const Outcome queried = Quorvel({"query", index, "-"}, input, kLimit);
    EXPECT_EQ(queried.status, kQuorvelSomeFailed) << queried.err;
    std::istringstream lines(queried.out);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 3u) << queried.out << queried.err;
    EXPECT_EQ(answers[0].rfind("{\"query\":\"one\",\"matches\":[{\"id\":1,\"name\":\"one\"", 0),
              0u);
    EXPECT_EQ(answers[1], "{\"query\":\"large\",\"error\":\"out of memory\"}");
    EXPECT_EQ(answers[2].rfind("{\"query\":\"two\",\"matches\":[{\"id\":2,\"name\":\"two\"", 0),
              0u);

    const Outcome decoded = Quorvel({"decode", "-"}, large, kLimit);
    EXPECT_EQ(decoded.status, kQuorvelSomeFailed);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.err, "quorvel: out of memory\n");
    // With the memory it needs, the same code string is read (and refused for what it is).
    EXPECT_EQ(Quorvel({"decode", "-"}, large, std::numeric_limits<size_t>::max())
                  .err.rfind("quorvel: count mismatch: the 10000000 digits", 0),
              0u);
}

}  // namespace
