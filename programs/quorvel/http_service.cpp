#include "quorvel/http_service.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "job/code_records.h"
#include "job/record_json.h"
#include "quorvel/commands.h"
#include "quorvel/http_queue.h"
#include "quorvel/utf8_output.h"

namespace cli {

namespace {

const char kJson[] = "application/json";
const char kJsonLines[] = "application/x-ndjson";

// text as UTF-8, each ill-formed part of it (of a name) as U+FFFD, as the quorvel
// program prints its output.
std::string Utf8(const std::string& text) {
    Utf8Repair repair;
    std::string repaired;
    repaired.reserve(text.size());
    repair.Repair(text.data(), text.size(), repaired);
    repair.Finish(repaired);
    return repaired;
}

std::string ErrorJson(const std::string& message) {
    return Utf8("{\"error\":\"" + escape(message) + "\"}\n");
}

void Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(ErrorJson(message), kJson);
}

// Answers with an error and ends the connection after it: for a request whose body was
// not read to its end, whose rest would otherwise be read as the next request. (A
// content provider that reports failure once it has written the body is how the server
// is told to close the connection.)
void FailAndClose(const httplib::Request& req, httplib::Response& res, int status,
                  const std::string& message) {
    res.status = status;
    // (The server says so itself when the request asked for it.)
    if (req.get_header_value("Connection") != "close") res.set_header("Connection", "close");
    const auto text = std::make_shared<const std::string>(ErrorJson(message));
    res.set_content_provider(text->size(), kJson,
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(text->data() + offset, length);
                                 return false;
                             });
}

// Reads the body, at most limit bytes of it. When it cannot, answers (413, or 400 for a
// body that broke off) and returns false.
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
              httplib::Response& res, std::string& body) {
    bool too_large = false;
    const bool read = reader([&](const char* data, size_t length) {
        if (length > limit - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (read) return true;
    const std::string limit_text = std::to_string(limit);
    if (too_large) {
        // Only part of the body was read: the connection ends with the answer.
        FailAndClose(req, res, 413,
                     "the request body is over the limit of " + limit_text + " bytes");
    } else if (res.status == 413) {
        // A length over the limit, whose body the server read past.
        Fail(res, 413, "the request body is over the limit of " + limit_text + " bytes");
    } else {
        FailAndClose(req, res, 400, "the request body could not be read");
    }
    return false;
}

// The inputs of a query body: JSON (records, or code strings as JSON strings) when it
// starts like JSON, otherwise one code string per line, named by its place.
std::vector<Input> QueryInputs(const std::string& body) {
    std::vector<Input> inputs;
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string::npos &&
        (body[first] == '[' || body[first] == '{' || body[first] == '"')) {
        for (const match::CodeRecord& record : match::ReadCodeRecordsOrStrings(body)) {
            inputs.push_back(InputOfRecord(record, inputs.size() + 1));
        }
        return inputs;
    }
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string code = Trim(body.substr(start, end - start));
        if (!code.empty()) {
            Input input;
            input.name = std::to_string(inputs.size() + 1);
            input.code = std::move(code);
            inputs.push_back(std::move(input));
        }
        start = end + 1;
    }
    return inputs;
}

// The token of an "Authorization: Bearer TOKEN" header, false when there is none.
bool BearerToken(const httplib::Request& req, std::string& token) {
    const std::string value = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (value.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i]))) {
            return false;
        }
    }
    token = Trim(value.substr(scheme.size()));
    return !token.empty();
}

// The words of a status that the server answers by itself.
std::string StatusText(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "not found";
        case 413:
            return "request too large";
        case 414:
            return "request target too long";
        case 416:
            return "range not satisfiable";
        case 417:
            return "expectation failed";
        case 500:
            return "internal error";
        default:
            return "HTTP status " + std::to_string(status);
    }
}

std::string Number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

class Service {
  public:
    Service(LiveIndex& index, const ServiceSettings& settings, ServiceCounters& counters)
        : index_(index), settings_(settings), counters_(counters) {}

    void Query(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        QuerySettings query;
        for (const auto& param : req.params) {
            const std::string bad = SetQueryOption("--" + param.first, param.second, query);
            if (bad.empty()) continue;
            // What the parameter takes: the end of "bad value 'V' for --top: EXPECTED".
            const size_t colon = bad.rfind(": ");
            const bool known = param.first == "top" || param.first == "threshold";
            return Fail(res, 400,
                        "bad parameter " + param.first + ": " +
                            (known && colon != std::string::npos
                                 ? bad.substr(colon + 2)
                                 : std::string("/query takes top and threshold")));
        }
        const std::shared_ptr<const LiveIndex::Snapshot> snapshot = index_.Current();
        if (snapshot->matcher.Size() == 0) {
            return Fail(res, 409, "the index is empty: add references first");
        }
        std::vector<Input> inputs;
        try {
            inputs = QueryInputs(body);
        } catch (const match::JsonError& error) {
            return Fail(res, 400, error.what());
        }
        if (inputs.empty()) return Fail(res, 400, "no queries in the request");
        const Search search = [&](const match::CodeSet& codes, const match::MatchOptions& options) {
            return snapshot->matcher.Query(codes, options);
        };
        const MetadataOf metadata_of = [&](int64_t id) { return index_.Metadata(id); };
        std::string lines;
        try {
            for (const Input& input : inputs) {
                bool failed = false;
                lines += QueryLine(input, query, search, metadata_of, failed) + "\n";
            }
        } catch (const match::IndexError& error) {
            return Fail(res, 500, error.what());
        }
        res.set_content(Utf8(lines), kJsonLines);
    }

    void Add(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        if (!settings_.token.empty()) {
            std::string token;
            if (!BearerToken(req, token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                return Fail(res, 401, "adding needs an Authorization: Bearer token");
            }
            if (!SameToken(settings_.token, token)) return Fail(res, 403, "wrong token");
        }
        if (settings_.follows) {
            return Fail(res, 409,
                        "this node follows a catalogue: add the references to the catalogue "
                        "(quorvel add CATALOGUE ...)");
        }
        std::vector<match::CodeRecord> records;
        try {
            records = match::ReadCodeRecords(body);
        } catch (const match::JsonError& error) {
            return Fail(res, 400, error.what());
        }
        if (records.empty()) return Fail(res, 400, "no records in the request");
        // As add does: a record without codes is reported, the others are stored.
        std::vector<std::string> problems(records.size());
        std::vector<match::IndexStore::NewReference> batch;
        std::vector<Input> inputs;
        for (const match::CodeRecord& record : records) {
            inputs.push_back(InputOfRecord(record, inputs.size() + 1));
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input& input = inputs[i];
            match::CodeSet codes;
            if (!ParseInput(input, codes, problems[i])) continue;
            if (codes.OnsetCount() == 0) {
                problems[i] = "no codes, not added";
                continue;
            }
            batch.emplace_back(input.name, std::move(codes), input.start_offset, input.metadata);
        }
        std::vector<int64_t> ids;
        if (!batch.empty()) {
            try {
                ids = index_.Add(batch);
            } catch (const match::MetadataError& error) {
                return Fail(res, 400, error.what());
            } catch (const match::IndexError& error) {
                return Fail(res, 500, error.what());
            }
            counters_.added += ids.size();
        }
        std::string lines;
        size_t next = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (problems[i].empty()) {
                lines += "{\"id\":" + std::to_string(ids[next++]) + ",\"name\":\"" +
                         escape(inputs[i].name) + "\"}\n";
            } else {
                lines += "{\"name\":\"" + escape(inputs[i].name) + "\",\"error\":\"" +
                         escape(problems[i]) + "\"}\n";
            }
        }
        res.set_content(Utf8(lines), kJsonLines);
    }

    void Stats(httplib::Response& res) {
        const std::shared_ptr<const LiveIndex::Snapshot> snapshot = index_.Current();
        const double uptime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - counters_.started)
                .count();
        // A node that follows a catalogue: how far behind it is.
        const std::string follow =
            settings_.follows ? ",\"follow\":" + Utf8(settings_.follow_status()) : "";
        res.set_content("{\"references\":" + std::to_string(snapshot->matcher.Size()) +
                            ",\"hours\":" + Number("%.4f", snapshot->seconds / 3600) +
                            ",\"last_id\":" + std::to_string(snapshot->last_id) +
                            ",\"memory_bytes\":" + std::to_string(snapshot->matcher.MemoryBytes()) +
                            ",\"requests\":" + std::to_string(counters_.requests.load()) +
                            ",\"refused\":" + std::to_string(counters_.refused.load()) +
                            ",\"added\":" + std::to_string(counters_.added.load()) +
                            ",\"workers\":" + std::to_string(settings_.workers) +
                            ",\"waiting\":" + std::to_string(counters_.waiting.load()) +
                            ",\"max_waiting\":" + std::to_string(settings_.max_waiting) +
                            ",\"uptime_seconds\":" + Number("%.1f", uptime) + follow + "}\n",
                        kJson);
    }

    // Handles a POST: the body first, so that every answer leaves the connection where
    // the next request starts.
    void Post(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
        std::string body;
        if (!ReadBody(req, reader, settings_.max_body, res, body)) return;
        if (BoundedTaskQueue::Refusing()) return Refuse(req, res);
        if (req.path == "/query") return Query(req, res, body);
        if (req.path == "/add") return Add(req, res, body);
        NotHere(req, res);
    }

    void Get(const httplib::Request& req, httplib::Response& res) {
        if (BoundedTaskQueue::Refusing()) return Refuse(req, res);
        if (req.path == "/health") return Health(res);
        if (req.path == "/stats") return Stats(res);
        NotHere(req, res);
    }

    // ok, but 503 on a node whose follower stopped for good: its references no longer
    // keep up with the catalogue.
    void Health(httplib::Response& res) {
        const std::string failure = settings_.follows ? settings_.follow_failure() : "";
        if (failure.empty()) return res.set_content("{\"status\":\"ok\"}\n", kJson);
        res.status = 503;
        res.set_content(
            Utf8("{\"status\":\"not following\",\"error\":\"" + escape(failure) + "\"}\n"), kJson);
    }

    void Refuse(const httplib::Request& req, httplib::Response& res) {
        ++counters_.refused;
        res.set_header("Retry-After", "1");
        FailAndClose(req, res, 503,
                     "overloaded: every worker is busy and the waiting line is full");
    }

    // 405 for a path that takes another method, 404 for any other path.
    static void NotHere(const httplib::Request& req, httplib::Response& res) {
        const bool post_path = req.path == "/query" || req.path == "/add";
        const bool get_path = req.path == "/health" || req.path == "/stats";
        if (post_path || get_path) {
            res.set_header("Allow", post_path ? "POST" : "GET, HEAD");
            return Fail(res, 405, req.method + " is not taken by " + req.path);
        }
        Fail(res, 404, "no such path: " + req.path);
    }

  private:
    LiveIndex& index_;
    const ServiceSettings& settings_;
    ServiceCounters& counters_;
};

}  // namespace

bool SameToken(const std::string& expected, const std::string& given) {
    volatile unsigned char differ = expected.size() != given.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? given[i] : 0;
        differ = differ | (static_cast<unsigned char>(expected[i]) ^ other);
    }
    return differ == 0;
}

void InstallService(httplib::Server& server, LiveIndex& index, const ServiceSettings& settings,
                    ServiceCounters& counters) {
    const auto service = std::make_shared<Service>(index, settings, counters);
    server.set_payload_max_length(settings.max_body);
    // Only GET, HEAD and POST are taken. Another method's body is not read: the answer
    // ends the connection.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD" || req.method == "POST") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("Allow", "GET, HEAD, POST");
        FailAndClose(req, res, 405, "method " + req.method + " is not taken");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get(".*", [service](const httplib::Request& req, httplib::Response& res) {
        service->Get(req, res);
    });
    // Every POST, to any path, reads its body through the limit.
    server.Post(
        ".*", [service](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { service->Post(req, res, reader); });
    // What the server answers by itself (a request line it cannot read, say) gets a JSON
    // body too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.has_header("Content-Type"))
            res.set_content(ErrorJson(StatusText(res.status)), kJson);
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
            std::string what = "unknown failure";
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
            Fail(res, 500, what);
        });
    server.set_post_routing_handler(
        [&counters](const httplib::Request&, httplib::Response&) { ++counters.requests; });
}

}  // namespace cli
