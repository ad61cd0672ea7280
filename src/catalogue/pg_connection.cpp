#include "catalogue/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace catalogue {

namespace {

bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// text with its %XX escapes decoded, as libpq reads the parts of a URI.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A connection string of keyword=value pairs without its password pair (values may be
// quoted with single quotes, with backslash escapes).
std::string KeywordsWithoutPassword(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = at;
        while (at < text.size() && text[at] != '=' && text[at] != ' ') ++at;
        std::string keyword = text.substr(start, at - start);
        while (at < text.size() && text[at] == ' ') ++at;
        if (at < text.size() && text[at] == '=') ++at;
        while (at < text.size() && text[at] == ' ') ++at;
        if (at < text.size() && text[at] == '\'') {
            for (++at; at < text.size() && text[at] != '\''; ++at) {
                if (text[at] == '\\') ++at;
            }
            ++at;
        } else {
            while (at < text.size() && text[at] != ' ') ++at;
        }
        const std::string pair = text.substr(start, std::min(at, text.size()) - start);
        while (at < text.size() && text[at] == ' ') ++at;
        if (keyword == "password" || keyword.empty()) continue;
        if (!out.empty()) out += ' ';
        out += pair;
    }
    return out;
}

// The server's message, or libpq's, on one line.
std::string MessageOf(pg_conn* conn, pg_result* result) {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary ? primary : conn ? PQerrorMessage(conn) : "out of memory";
    for (char& ch : message) {
        if (ch == '\n' || ch == '\t') ch = ' ';
    }
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message.empty() ? "unknown failure" : message;
}

// Whether a failure means the connection or the server is gone: the SQLSTATE classes of
// connection exceptions (08) and of a server shutting down or starting (57P01 to 57P03),
// and failures that libpq reports itself, without a SQLSTATE (a connection closed while a
// statement was sent may still read as open just after).
bool IsLost(pg_conn* conn, pg_result* result) {
    if (PQstatus(conn) == CONNECTION_BAD) return true;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return true;
    const std::string code = state;
    return StartsWith(code, "08") || code == "57P01" || code == "57P02" || code == "57P03";
}

uint64_t BigEndian(const char* bytes, int length) {
    uint64_t value = 0;
    for (int i = 0; i < length; ++i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return value;
}

}  // namespace

bool IsCatalogueTarget(const std::string& target) {
    return StartsWith(target, "postgresql://") || StartsWith(target, "postgres://");
}

std::string WithoutPassword(const std::string& target) {
    const size_t scheme = target.find("://");
    if (scheme == std::string::npos) return KeywordsWithoutPassword(target);
    const size_t authority = scheme + 3;
    const size_t query = target.find('?', authority);
    std::string out = target.substr(0, authority);
    // The user part ends at the last @ before the parameters, even where a password
    // holds a / that should have been written %2F: rather a name shown oddly than a
    // password shown.
    const std::string address =
        target.substr(authority, std::min(query, target.size()) - authority);
    const size_t at = address.rfind('@');
    if (at != std::string::npos) {
        const std::string user = address.substr(0, at);
        out += user.substr(0, user.find(':')) + address.substr(at);
    } else {
        out += address;
    }
    if (query == std::string::npos) return out;
    std::string kept;
    size_t start = query + 1;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('&', start), target.size());
        const std::string pair = target.substr(start, end - start);
        const std::string key = PercentDecoded(pair.substr(0, pair.find('=')));
        if (key != "password" && !pair.empty()) kept += (kept.empty() ? "" : "&") + pair;
        start = end + 1;
    }
    return kept.empty() ? out : out + "?" + kept;
}

Param Param::Real(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return Text(text);
}

Result::~Result() { PQclear(result_); }

int Result::Rows() const { return PQntuples(result_); }

bool Result::IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

const char* Result::Value(int row, int column, int* length) const {
    *length = PQgetlength(result_, row, column);
    return PQgetvalue(result_, row, column);
}

int64_t Result::Int(int row, int column) const {
    int length;
    const char* bytes = Value(row, column, &length);
    const uint64_t value = BigEndian(bytes, length);
    switch (length) {
        case 2:
            return static_cast<int16_t>(value);
        case 4:
            return static_cast<int32_t>(value);
        case 8:
            return static_cast<int64_t>(value);
        default:
            return 0;  // NULL
    }
}

double Result::Real(int row, int column) const {
    int length;
    const char* bytes = Value(row, column, &length);
    if (length != 8) return 0;
    const uint64_t bits = BigEndian(bytes, length);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Result::Bytes(int row, int column) const {
    int length;
    const char* bytes = Value(row, column, &length);
    return std::string(bytes, static_cast<size_t>(length));
}

Connection::Connection(const std::string& target) : shown_(WithoutPassword(target)) {
    // The target is expanded as a dbname, so that everything it leaves out comes from the
    // environment, the service file and the password file as libpq finds them.
    const char* const keys[] = {"dbname", "fallback_application_name", nullptr};
    const char* const values[] = {target.c_str(), "quorvel", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw CatalogueError("catalogue " + shown_ + ": out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string message = MessageOf(conn_, nullptr);
        const bool password = PQconnectionNeedsPassword(conn_) != 0;
        PQfinish(conn_);
        conn_ = nullptr;
        if (password) {
            throw CatalogueError("catalogue " + shown_ +
                                 ": the server asks for a password (give it in the password "
                                 "file or PGPASSWORD): " +
                                 message);
        }
        throw ConnectionLost("cannot connect to catalogue " + shown_ + ": " + message);
    }
    // The server's notices (and the last words of a server shutting down) are not
    // printed: failures come back as exceptions with their message.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Names and metadata are UTF-8, whatever the environment says.
    if (PQsetClientEncoding(conn_, "UTF8") != 0) Fail(nullptr, "cannot use UTF-8");
}

Connection::~Connection() { PQfinish(conn_); }

void Connection::Fail(pg_result* result, const std::string& what) {
    const std::string message =
        "catalogue " + shown_ + ": " + what + ": " + MessageOf(conn_, result);
    const bool lost = IsLost(conn_, result);
    PQclear(result);
    if (lost) throw ConnectionLost(message);
    throw CatalogueError(message);
}

Result Connection::Run(const std::string& sql, const std::vector<Param>& params,
                       const std::string& what) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& param : params) {
        values.push_back(param.null ? nullptr : param.value.data());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.binary ? 1 : 0);
    }
    pg_result* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), lengths.data(), formats.data(), 1);
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail(result, what);
    return Result(result);
}

int Connection::Socket() const { return PQsocket(conn_); }

bool Connection::Notified() {
    if (PQconsumeInput(conn_) == 0) Fail(nullptr, "connection lost");
    bool any = false;
    while (PGnotify* notify = PQnotifies(conn_)) {
        any = true;
        PQfreemem(notify);
    }
    return any;
}

}  // namespace catalogue
