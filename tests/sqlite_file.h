// RunSql: runs SQL on an SQLite file with a plain connection of its own, for the tests
// that damage or inspect an index file behind the library's back.
#ifndef QUORVEL_TESTS_SQLITE_FILE_H
#define QUORVEL_TESTS_SQLITE_FILE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

inline void RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

#endif
