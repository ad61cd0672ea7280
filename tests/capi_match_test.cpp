// The C interface of the fingerprint index: references added through it are found again
// by their excerpts, and every failure comes back as its status with a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capi/quorvel_match.h"
#include "match_signals.h"

namespace {

using match_signals::CodeStringOf;
using match_signals::Excerpt;

// A fresh index path in a new temporary folder.
class CapiIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array rather
        // than a string literal.
        char folder[] = "/tmp/quorvel-capi-index-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // Only the path is set here and no file is made: a test has to open it with create (1)
        // first, and an open with 0 before that must fail.
        path_ = folder_ + "/refs.qidx";
    }
    // Runs after failed assertions too, and takes the index along with whatever else a test wrote
    // into the folder.
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
    std::string folder_;
    std::string path_;
};

// Takes the error of a failed call: its status must be the call's, and it has a message.
std::string TakeMessage(quorvel_status status, quorvel_error* error) {
    // An ASSERT cannot be used in a function that returns a value, so the null case is recorded
    // here and left by the return below.
    EXPECT_NE(error, nullptr);
    if (error == nullptr) return "";
    EXPECT_EQ(quorvel_error_status(error), status);
    // The text is copied before the error it came from is released, so the caller may keep it.
    std::string message = quorvel_error_message(error);
    quorvel_error_free(error);
    return message;
}

TEST_F(CapiIndexTest, FindsExcerptsOfTheReferencesItHolds) {
    quorvel_index* index = nullptr;
    quorvel_error* error = nullptr;
    ASSERT_EQ(quorvel_index_open(path_.c_str(), 1, &index, &error), QUORVEL_OK);
    EXPECT_EQ(error, nullptr);

    std::vector<std::vector<float>> signals;
    for (int r = 0; r < 4; ++r) {
        // The second argument differs per reference, giving four different signals of 60 s at
        // 11025 Hz.
        signals.push_back(test_signals::Music(60 * 11025, 300 + r));
        long long id = 0;
        const std::string name = "ref" + std::to_string(r);
        ASSERT_EQ(quorvel_index_add(index, name.c_str(), CodeStringOf(signals.back()).c_str(), 0,
                                    &id, &error),
                  QUORVEL_OK);
        // Ids count up from 1 in the order of adding, so signals[2], named "ref2", has id 3; the
        // queries below rely on this.
        EXPECT_EQ(id, r + 1);
    }
    EXPECT_EQ(quorvel_index_size(index), 4u);

    // 20 s of reference 2 from second 17, made with start offset 17: found at offset 17;
    // the same excerpt 2 % faster: found with scale 1.02.
    struct Case {
        double speed;
        int start_offset;
        // Where the excerpt begins in the reference, in seconds. It stays 17 in the second case,
        // although that query is made with start offset 0.
        double offset;
    } cases[] = {{1.0, 17, 17.0}, {1.02, 0, 17.0}};
    for (const Case& c : cases) {
        // The start offset used to make the codes is passed again to the query; the two must
        // agree.
        const std::string query =
            CodeStringOf(Excerpt(signals[2], 17, 20, c.speed), c.start_offset);
        quorvel_matches* matches = nullptr;
        ASSERT_EQ(quorvel_index_query(index, query.c_str(), c.start_offset, 3, &matches, &error),
                  QUORVEL_OK);
        // Must stop the test when nothing was found, since element 0 is read next.
        ASSERT_GE(quorvel_matches_count(matches), 1u);
        EXPECT_LE(quorvel_matches_count(matches), 3u);
        const quorvel_match& best = quorvel_matches_data(matches)[0];
        EXPECT_EQ(best.id, 3);
        EXPECT_STREQ(best.name, "ref2");
        EXPECT_GE(best.confidence, quorvel_accept_confidence());
        EXPECT_LE(best.confidence, 1.0);
        EXPECT_NEAR(best.offset_seconds, c.offset, 0.1);
        // The tolerance is far below the 2 % between the cases: for 1.02 it takes about 1.017 to
        // 1.023, so an answer of 1.0 fails.
        EXPECT_NEAR(best.scale, c.speed, 0.003);
        quorvel_matches_free(matches);
    }
    quorvel_index_free(index);

    // A second handle on the same file sees the references.
    ASSERT_EQ(quorvel_index_open(path_.c_str(), 0, &index, nullptr), QUORVEL_OK);
    // The first handle is already freed, so these four can only come from the file.
    EXPECT_EQ(quorvel_index_size(index), 4u);
    quorvel_index_free(index);
}

TEST_F(CapiIndexTest, ConcurrentQueriesOnOneHandle) {
    quorvel_index* index = nullptr;
    ASSERT_EQ(quorvel_index_open(path_.c_str(), 1, &index, nullptr), QUORVEL_OK);
    const std::vector<float> signal = test_signals::Music(40 * 11025, 77);
    ASSERT_EQ(quorvel_index_add(index, "only", CodeStringOf(signal).c_str(), 0, nullptr, nullptr),
              QUORVEL_OK);
    // Seconds 5 to 25 of the 40 s reference.
    const std::string query = CodeStringOf(Excerpt(signal, 5, 20));
    std::vector<std::thread> threads;
    // Ids start at 1, so a 0 left here marks a thread whose query failed or found nothing.
    std::vector<long long> found(6, 0);
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop goes on changing it; the rest is shared by reference and
        // outlives the threads, which are joined below. Each thread writes only its own element of
        // found, so no lock is needed.
        threads.emplace_back([&, t] {
            quorvel_matches* matches = nullptr;
            if (quorvel_index_query(index, query.c_str(), 0, 1, &matches, nullptr) == QUORVEL_OK &&
                quorvel_matches_count(matches) == 1) {
                found[t] = quorvel_matches_data(matches)[0].id;
            }
            quorvel_matches_free(matches);
        });
    }
    // All threads must have ended before found is read and the handle they share is freed.
    for (std::thread& thread : threads) thread.join();
    for (long long id : found) EXPECT_EQ(id, 1);
    quorvel_index_free(index);
}

TEST_F(CapiIndexTest, FailuresComeBackAsStatusesWithMessages) {
    // Starts as a non-null address that is no index, so the null check after the failed open
    // proves that the call itself cleared it.
    quorvel_index* index = reinterpret_cast<quorvel_index*>(&index);
    quorvel_error* error = nullptr;

    // A missing file without create; a file that is not an index.
    EXPECT_EQ(quorvel_index_open(path_.c_str(), 0, &index, &error), QUORVEL_ERROR_INDEX);
    EXPECT_EQ(index, nullptr);
    // Also releases the error, as after each failure below, so that the one variable can be reused
    // without a leak.
    EXPECT_FALSE(TakeMessage(QUORVEL_ERROR_INDEX, error).empty());
    const std::string text = folder_ + "/not-an-index";
    std::system(("echo 'just some text' > '" + text + "'").c_str());
    EXPECT_EQ(quorvel_index_open(text.c_str(), 0, &index, &error), QUORVEL_ERROR_INDEX);
    TakeMessage(QUORVEL_ERROR_INDEX, error);

    // NULL arguments.
    EXPECT_EQ(quorvel_index_open(nullptr, 1, &index, &error), QUORVEL_ERROR_INVALID_ARGUMENT);
    TakeMessage(QUORVEL_ERROR_INVALID_ARGUMENT, error);

    ASSERT_EQ(quorvel_index_open(path_.c_str(), 1, &index, nullptr), QUORVEL_OK);
    const std::string code = CodeStringOf(test_signals::Music(30 * 11025, 5));

    // A query against the empty index says so.
    quorvel_matches* matches = reinterpret_cast<quorvel_matches*>(&matches);
    EXPECT_EQ(quorvel_index_query(index, code.c_str(), 0, 5, &matches, &error),
              QUORVEL_ERROR_INDEX);
    // The pointer was set to a non-null value beforehand, so null here means the failed query
    // cleared it.
    EXPECT_EQ(matches, nullptr);
    EXPECT_NE(TakeMessage(QUORVEL_ERROR_INDEX, error).find("empty"), std::string::npos);

    // A bad code string adds nothing.
    EXPECT_EQ(quorvel_index_add(index, "bad", "not a code string!", 0, nullptr, &error),
              QUORVEL_ERROR_BAD_CODE_STRING);
    TakeMessage(QUORVEL_ERROR_BAD_CODE_STRING, error);
    // Checked before "good" is added, while any entry left by the refused add would still show.
    EXPECT_EQ(quorvel_index_size(index), 0u);
    // The code string is a good one, so the missing name is the only reason to refuse.
    EXPECT_EQ(quorvel_index_add(index, nullptr, code.c_str(), 0, nullptr, &error),
              QUORVEL_ERROR_INVALID_ARGUMENT);
    TakeMessage(QUORVEL_ERROR_INVALID_ARGUMENT, error);

    // From here the index holds a reference, so the failures below are not those of an empty
    // index.
    ASSERT_EQ(quorvel_index_add(index, "good", code.c_str(), 0, nullptr, nullptr), QUORVEL_OK);
    EXPECT_EQ(quorvel_index_query(index, "@@@@", 0, 5, &matches, &error),
              QUORVEL_ERROR_BAD_CODE_STRING);
    TakeMessage(QUORVEL_ERROR_BAD_CODE_STRING, error);
    // Index and query are both usable here; only the place for the result is missing.
    EXPECT_EQ(quorvel_index_query(index, code.c_str(), 0, 5, nullptr, &error),
              QUORVEL_ERROR_INVALID_ARGUMENT);
    TakeMessage(QUORVEL_ERROR_INVALID_ARGUMENT, error);

    // NULL results are empty and free to release.
    EXPECT_EQ(quorvel_matches_count(nullptr), 0u);
    EXPECT_EQ(quorvel_matches_data(nullptr), nullptr);
    EXPECT_EQ(quorvel_index_size(nullptr), 0u);
    quorvel_matches_free(nullptr);
    quorvel_index_free(nullptr);
    EXPECT_STREQ(quorvel_status_string(QUORVEL_ERROR_INDEX), "index failure");
    quorvel_index_free(index);
}

}  // namespace
