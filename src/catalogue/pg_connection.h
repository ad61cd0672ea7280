// A connection to the PostgreSQL database of a catalogue, through libpq: statements with
// bound parameters only, results read in binary, and failures as exceptions that tell a
// lost connection (worth a new one) from any other. The connection settings come from
// libpq's usual places: the target (a postgresql:// or postgres:// URI), the PG*
// variables of the environment, the service file and the password file. The target is
// never shown with its password.
#ifndef QUORVEL_CATALOGUE_PG_CONNECTION_H
#define QUORVEL_CATALOGUE_PG_CONNECTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "match/index_store.h"

struct pg_conn;
struct pg_result;

namespace catalogue {

// Any failure of the catalogue: cannot connect, not a catalogue of this version, a
// statement refused. An IndexError, since a catalogue stands where an index file may.
class CatalogueError : public match::IndexError {
  public:
    using match::IndexError::IndexError;
};

// The connection broke or the server went away (shut down, restarted, not reachable):
// what was being done may be done again on a new connection.
class ConnectionLost : public CatalogueError {
  public:
    using CatalogueError::CatalogueError;
};

// Whether a target names a catalogue (postgresql://... or postgres://...) rather than an
// index file.
bool IsCatalogueTarget(const std::string& target);

// The target as it may be shown: without the password of its user part, and without a
// password parameter.
std::string WithoutPassword(const std::string& target);

// A value bound to a parameter: text (as PostgreSQL reads that type's text), binary
// bytes (bytea), or NULL.
struct Param {
    static Param Text(std::string text) { return {std::move(text), false, false}; }
    static Param Bytes(std::string bytes) { return {std::move(bytes), true, false}; }
    static Param Int(int64_t value) { return Text(std::to_string(value)); }
    // Written with 17 significant digits, which PostgreSQL reads back exactly.
    static Param Real(double value);
    static Param Null() { return {std::string(), false, true}; }
    std::string value;
    bool binary = false;
    bool null = false;
};

// The rows of a statement, in binary form.
class Result {
  public:
    explicit Result(pg_result* result) : result_(result) {}
    ~Result();
    Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;

    int Rows() const;
    bool IsNull(int row, int column) const;
    // A bigint (int8), integer (int4) or smallint (int2) column.
    int64_t Int(int row, int column) const;
    // A double precision (float8) column.
    double Real(int row, int column) const;
    // A text or bytea column, as its bytes.
    std::string Bytes(int row, int column) const;

  private:
    const char* Value(int row, int column, int* length) const;
    pg_result* result_;
};

class Connection {
  public:
    // Connects to the catalogue named by target (a connection string or URI that libpq
    // completes from the environment, the service file and the password file). Throws
    // ConnectionLost when the server cannot be reached, CatalogueError otherwise.
    explicit Connection(const std::string& target);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with its parameters bound ($1, $2, ...); throws ConnectionLost
    // when the connection is lost, CatalogueError when the statement fails. what tells
    // the message what was being done.
    Result Run(const std::string& sql, const std::vector<Param>& params, const std::string& what);
    Result Run(const std::string& sql, const std::string& what) { return Run(sql, {}, what); }

    // The socket to wait on for notifications (see Notified).
    int Socket() const;
    // Reads what the server has sent; true when a notification has come since the last
    // call (all of them are taken). Throws ConnectionLost when the connection broke.
    bool Notified();

    // The target as it may be shown (WithoutPassword).
    const std::string& Shown() const { return shown_; }

  private:
    [[noreturn]] void Fail(pg_result* result, const std::string& what);
    pg_conn* conn_ = nullptr;
    std::string shown_;
};

}  // namespace catalogue

#endif
