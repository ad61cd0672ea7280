// The C interface of the index refuses a reference it could never find: a code string
// without codes comes back as a bad code string, with a message, and adds nothing.
#include <gtest/gtest.h>

#include <string>

#include "capi/quorvel_match.h"
#include "index_fixture.h"

namespace {

TEST(CapiIndexInput, ACodeStringWithoutCodesIsRefused) {
    index_fixture::TempFolder folder;
    quorvel_index* index = nullptr;
    ASSERT_EQ(quorvel_index_open(folder.File("refs.qidx").c_str(), 1, &index, nullptr), QUORVEL_OK);
    // "" is what the pipeline writes for fewer than 3 codes; the other inflates to no
    // code text at all.
    for (const char* empty : {"", "eJwDAAAAAAE="}) {
        SCOPED_TRACE(empty);
        quorvel_error* error = nullptr;
        long long id = -1;
        EXPECT_EQ(quorvel_index_add(index, "empty", empty, 0, &id, &error),
                  QUORVEL_ERROR_BAD_CODE_STRING);
        EXPECT_EQ(id, -1);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(quorvel_error_status(error), QUORVEL_ERROR_BAD_CODE_STRING);
        EXPECT_NE(std::string(quorvel_error_message(error)).find("no codes"), std::string::npos)
            << quorvel_error_message(error);
        quorvel_error_free(error);
    }
    EXPECT_EQ(quorvel_index_size(index), 0u);
    // A code string with codes is still taken.
    EXPECT_EQ(quorvel_index_add(index, "full", index_fixture::CodeStrings()[0].c_str(), 0, nullptr,
                                nullptr),
              QUORVEL_OK);
    EXPECT_EQ(quorvel_index_size(index), 1u);
    quorvel_index_free(index);
}

}  // namespace
