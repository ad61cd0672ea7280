// The requests of the query server, on an httplib::Server:
//
//   POST /query   code strings (one per line, or a JSON array of them) or records as
//                 query reads them; the query's options as parameters (?top=3); answers
//                 with the lines query prints for the same input
//   POST /add     records as add reads them, stored in one transaction; answers with a
//                 line per record: its id and name, or why it was not added
//   GET /stats    references, hours, requests served and other counters, as JSON
//   GET /health   {"status":"ok"}
//   (POST /add is refused on a node that follows a catalogue; /stats then tells how far
//   behind the node is, and /health whether it still follows)
//
// Errors are JSON objects {"error":MESSAGE}: 400 bad input, 401 no token, 403 a wrong
// token, 404 no such path, 405 a method the path does not take, 409 an empty index or
// an add to a node that follows a catalogue, 413 a body over the limit, 503 overloaded
// (BoundedTaskQueue refusing).
#ifndef QUORVEL_PROGRAMS_QUORVEL_HTTP_SERVICE_H
#define QUORVEL_PROGRAMS_QUORVEL_HTTP_SERVICE_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quorvel/http_index.h"

namespace cli {

struct ServiceSettings {
    std::string token;  // asked of every POST /add when not empty
    size_t max_body = 0;
    size_t workers = 0;      // reported by /stats
    size_t max_waiting = 0;  // reported by /stats
    // Set when the index follows a catalogue (serve --follow): POST /add is refused with
    // 409, as the node's references are the catalogue's; /stats reports follow_status()
    // (a JSON object) as its member "follow", and /health answers 503 once
    // follow_failure() tells what stopped the follower for good.
    bool follows = false;
    std::function<std::string()> follow_status;
    std::function<std::string()> follow_failure;
};

// What /stats reports besides the index, updated by the server's threads.
struct ServiceCounters {
    std::atomic<uint64_t> requests{0};  // responses written
    std::atomic<uint64_t> refused{0};   // of them, 503 for want of a worker
    std::atomic<uint64_t> added{0};     // references added through POST /add
    std::atomic<size_t> waiting{0};     // connections waiting for a worker now
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// True when the token given matches the expected one; takes as long whatever the given
// token holds, so that its time tells nothing of the expected one but its length.
bool SameToken(const std::string& expected, const std::string& given);

// Installs the handlers of the requests above on server, with its body limit. The index,
// the settings and the counters must outlive the server.
void InstallService(httplib::Server& server, LiveIndex& index, const ServiceSettings& settings,
                    ServiceCounters& counters);

}  // namespace cli

#endif
