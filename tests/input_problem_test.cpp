// FindInputProblem on the kinds of names a file list holds: missing ones, directories,
// empty files and files with contents, also behind symbolic links.
#include "job/input_problem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fake_decoder.h"

namespace {

TEST(InputProblem, TellsMissingDirectoryAndEmptyApart) {
    const TempDirectory files;
    files.WriteFile("empty.wav", "");
    files.WriteFile("audio.wav", "RIFF");
    ASSERT_EQ(symlink("nowhere.wav", files.Path("dangling.wav").c_str()), 0);
    ASSERT_EQ(symlink("empty.wav", files.Path("to-empty.wav").c_str()), 0);
    ASSERT_EQ(symlink(".", files.Path("to-directory").c_str()), 0);
    struct Case {
        std::string path;
        InputProblem problem;
    } cases[] = {
        {files.Path("missing.wav"), InputProblem::kMissing},
        {files.Path("dangling.wav"), InputProblem::kMissing},
        {files.Path("audio.wav/inside.wav"), InputProblem::kMissing},  // through a file
        {"", InputProblem::kMissing},
        {files.Directory(), InputProblem::kDirectory},
        {files.Path("to-directory"), InputProblem::kDirectory},
        {files.Path("empty.wav"), InputProblem::kEmpty},
        {files.Path("to-empty.wav"), InputProblem::kEmpty},
        {files.Path("audio.wav"), InputProblem::kNone},
        {"/dev/null", InputProblem::kNone},  // a device: empty, but not a regular file
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindInputProblem(c.path.c_str()), c.problem) << c.path;
    }
}

TEST(InputProblem, DescribesEachProblem) {
    EXPECT_STREQ(DescribeInputProblem(InputProblem::kMissing), "no such file");
    EXPECT_STREQ(DescribeInputProblem(InputProblem::kDirectory), "is a directory");
    EXPECT_STREQ(DescribeInputProblem(InputProblem::kEmpty), "is empty");
    EXPECT_EQ(DescribeInputProblem(InputProblem::kNone), nullptr);
}

}  // namespace
