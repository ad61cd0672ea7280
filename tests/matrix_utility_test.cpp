// Matrix dump tests: text layout, raw layout, and the unopenable-file result.
#include "analysis/matrix_utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Builds small matrices, writes them through MatrixUtility and compares the complete file contents
// with an expected string. SetUp gives a test its own temporary directory and TearDown deletes it,
// so fixed names such as m.txt cannot carry data from one test to another. Path places such a name
// in that directory, Read loads the written file back as bytes, and Word builds the expected raw
// words.
class MatrixUtilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorvel-matrix-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // is copied to dir only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return dir + "/" + name; }

    // Returns a marker when the file cannot be opened: the 0x0 text dump is expected to be an
    // empty string, and a missing file must not pass for it.
    static std::string Read(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return "<missing>";
        std::string out;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
        return out;
    }
    // Copies the four bytes in host order. The argument type selects the overload, hence
    // uint32_t{1} for counts and 1.0f for cells.
    static std::string Word(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
    static std::string Word(float v) { return std::string(reinterpret_cast<char*>(&v), 4); }

    std::string dir;
};

TEST_F(MatrixUtilityTest, EmptyMatrices) {
    struct Case {
        unsigned int rows, columns;
        const char* text;
    };
    for (const Case& c : {Case{0, 0, ""}, Case{2, 0, "\n\n"}}) {
        const matrix_f m(c.rows, c.columns);
        // An existing longer file is truncated.
        FILE* f = std::fopen(Path("m.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("previous contents\n", f);
        std::fclose(f);

        ASSERT_TRUE(MatrixUtility::TextFileOutput(m, Path("m.txt").c_str()));
        EXPECT_EQ(Read(Path("m.txt")), c.text) << c.rows << "x" << c.columns;
        // Both counts are written even without cells, so 2x0 gives 8 bytes: the word 2, then the
        // word 0.
        ASSERT_TRUE(MatrixUtility::FileOutput(m, Path("m.raw").c_str()));
        EXPECT_EQ(Read(Path("m.raw")), Word(uint32_t{c.rows}) + Word(uint32_t{0}))
            << c.rows << "x" << c.columns;
    }
}

TEST_F(MatrixUtilityTest, TextFormatsThreeDecimalsAndATrailingSpace) {
    matrix_f m(2, 3);
    m(0, 0) = 3.14159f;
    m(0, 1) = -0.5f;
    m(0, 2) = 12345.678f;
    m(1, 0) = 0.0f;
    m(1, 1) = 0.0004f;
    m(1, 2) = -2.0f;
    ASSERT_TRUE(MatrixUtility::TextFileOutput(m, Path("m.txt").c_str()));
    EXPECT_EQ(Read(Path("m.txt")), "3.142 -0.500 12345.678 \n0.000 0.000 -2.000 \n");
}

TEST_F(MatrixUtilityTest, OneByTwo) {
    matrix_f m(1, 2);
    m(0, 0) = 1.0f;
    m(0, 1) = 2.0f;
    ASSERT_TRUE(MatrixUtility::TextFileOutput(m, Path("m.txt").c_str()));
    EXPECT_EQ(Read(Path("m.txt")), "1.000 2.000 \n");
    ASSERT_TRUE(MatrixUtility::FileOutput(m, Path("m.raw").c_str()));
    const std::string raw = Read(Path("m.raw"));
    // Two counts and two cells of 4 bytes each; this must hold before memcmp reads 16 bytes below.
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(raw, Word(uint32_t{1}) + Word(uint32_t{2}) + Word(1.0f) + Word(2.0f));
    // Little-endian words on the target: 1, 2, 0x3f800000, 0x40000000.
    const unsigned char expected[16] = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40};
    EXPECT_EQ(std::memcmp(raw.data(), expected, 16), 0);
}

TEST_F(MatrixUtilityTest, RawIsRowByRow) {
    matrix_f m(2, 3);
    // Each cell gets a distinct value that float holds exactly, so a column-by-column dump would
    // show up as 0.25, 10.25, 1.25 and so on.
    for (unsigned int i = 0; i < 2; ++i)
        for (unsigned int j = 0; j < 3; ++j) m(i, j) = static_cast<float>(10 * i + j) + 0.25f;
    ASSERT_TRUE(MatrixUtility::FileOutput(m, Path("m.raw").c_str()));
    std::string expected = Word(uint32_t{2}) + Word(uint32_t{3});
    for (float v : {0.25f, 1.25f, 2.25f, 10.25f, 11.25f, 12.25f}) expected += Word(v);
    EXPECT_EQ(Read(Path("m.raw")), expected);
}

TEST_F(MatrixUtilityTest, UnopenablePathReturnsFalseAndCreatesNothing) {
    const matrix_f m(1, 1, 0.5f);
    const std::string missing_dir = Path("no-such-dir");
    EXPECT_FALSE(MatrixUtility::TextFileOutput(m, (missing_dir + "/m.txt").c_str()));
    EXPECT_FALSE(MatrixUtility::FileOutput(m, (missing_dir + "/m.raw").c_str()));
    struct stat st;
    EXPECT_NE(stat(missing_dir.c_str(), &st), 0);
    // A directory cannot be opened as a file either.
    EXPECT_FALSE(MatrixUtility::TextFileOutput(m, dir.c_str()));
    EXPECT_FALSE(MatrixUtility::FileOutput(m, dir.c_str()));
}

}  // namespace
