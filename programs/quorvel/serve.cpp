// serve: keeps an index open and answers queries and adds over HTTP (http_service.h),
// on a worker per core, until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef QUORVEL_HAS_CATALOGUE
#include "catalogue/follower.h"
#endif
#include "common/worker_pool.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"
#include "quorvel/http_index.h"
#include "quorvel/http_queue.h"
#include "quorvel/http_service.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel serve [--listen ADDR:PORT] [--port N] [--token-file FILE]\n"
    "                [--workers N] [--queue N] [--max-body N] [--timeout S]\n"
    "                [--follow CATALOGUE] INDEX\n"
    "                                            answer queries and adds over HTTP\n";

const char kHelp[] =
    "serve: keeps INDEX (which must exist) open and answers HTTP requests with JSON:\n"
    "  POST /query   code strings, one per line or a JSON array of them, or records as\n"
    "                query reads them; the parameters top and threshold (?top=3) are\n"
    "                query's --top and --threshold. Answers with the lines query prints\n"
    "                for the same input (a code string is named by its place, from 1).\n"
    "  POST /add     records as add reads them, stored in one transaction; answers once\n"
    "                they are searched, with {\"id\":ID,\"name\":NAME} per reference added\n"
    "                and {\"name\":NAME,\"error\":MESSAGE} per record not added.\n"
    "  GET /stats    {\"references\":N,\"hours\":H,\"requests\":R,...}\n"
    "  GET /health   {\"status\":\"ok\"}\n"
    "  Errors answer {\"error\":MESSAGE}: 400 bad input, 401 no token, 403 a wrong token,\n"
    "  404 no such path, 405 a method the path does not take, 409 an empty index, 413 a\n"
    "  body over --max-body, 503 overloaded.\n"
    "  --listen ADDR:PORT: the numeric address and port to listen on (default\n"
    "  127.0.0.1:8077; port 0 takes a free one), --port N the port alone. Adds need a\n"
    "  token on any address but 127.0.0.1 and ::1, and the server refuses to start there\n"
    "  without one: the first line of --token-file FILE, or else the environment\n"
    "  variable QUORVEL_TOKEN, sent as \"Authorization: Bearer TOKEN\". A token given is\n"
    "  asked on the loopback too. --workers N: requests served at once (default one per\n"
    "  core); --queue N: connections that may wait for a worker (default 128), those\n"
    "  beyond are answered 503; --max-body N: bytes of a request body (default 16777216);\n"
    "  --timeout S: seconds that a read or a write of a request may stall (default 10).\n"
    "  The first line on standard error is \"quorvel: listening on ADDR:PORT\". The index\n"
    "  file is looked at every 250 ms: references that other processes add are searched\n"
    "  once the lists are rebuilt (2 to 3 s for 10,000 references). SIGTERM or SIGINT:\n"
    "  no more connections are accepted, those accepted are answered, and serve exits\n"
    "  with status 0. A bad option, address or token exits with status 2.\n"
    "  --follow CATALOGUE: the node follows a catalogue (a postgresql:// URI, see follow)\n"
    "  while it serves: INDEX, made when missing, is kept in step with CATALOGUE on a\n"
    "  thread of its own, and the changes applied are searched as soon as the lists are\n"
    "  rebuilt (a removal rereads the whole index). POST /add is answered 409 (add to the\n"
    "  catalogue); GET /stats has a member \"follow\", follow's status line: the last change\n"
    "  applied, the catalogue's last, and the changes and seconds the node is behind;\n"
    "  GET /health answers 503 once the follower has stopped for good (another\n"
    "  catalogue, a newer schema, a catalogue that lost changes). An INDEX with\n"
    "  references of its own is refused (status 3).\n";

// One request per connection: a worker of the library serves a connection for as long as
// it is kept open, so a connection kept alive would hold its worker between its requests
// and be served again before the connections waiting in line (with 5 requests a
// connection, p99 latency under 64 clients was 2.8 times as long). Seconds a connection
// may keep its worker before its request begins.
constexpr size_t kKeepAliveRequests = 1;
constexpr time_t kKeepAliveSeconds = 2;
constexpr std::chrono::milliseconds kPoll{250};

struct Options {
    std::string host = "127.0.0.1";
    int port = 8077;
    std::string token_file;
    size_t workers = 0;
    size_t queue = 128;
    size_t max_body = 16 << 20;
    time_t timeout = 10;
    std::string follow;  // the catalogue followed, "" for none
    std::string index;
};

// The address of --listen: "ADDR:PORT" or "[IPV6]:PORT"; localhost for 127.0.0.1.
bool ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") host = "127.0.0.1";
    long value;
    if (!ParseWholeNumber(text.substr(colon + 1), 0, 65535, value)) return false;
    port = static_cast<int>(value);
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The addresses that are served without a token: only this machine can reach them.
// Other 127.x addresses are loopback too, but are often handed to containers or
// forwarded, so they are treated as any other.
bool IsLoopback(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

std::string AddressText(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The token for adds, from the file or the environment; empty when neither gives one.
// False (with the reason in problem) for a file that cannot be read or a token that
// cannot be sent in a header. The token itself is never shown.
bool ReadToken(const std::string& file, std::string& token, std::string& problem) {
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            problem = "cannot read the token file " + file;
            return false;
        }
        std::getline(in, token);
        token = Trim(token);
        if (token.empty()) {
            problem = "the token file " + file + " holds no token on its first line";
            return false;
        }
    } else if (const char* from_environment = std::getenv("QUORVEL_TOKEN")) {
        token = Trim(from_environment);
    }
    for (const char c : token) {
        if (c <= ' ' || c > '~') {
            problem = "the token holds a character other than visible ASCII";
            return false;
        }
    }
    return true;
}

const std::vector<OptionDef> kOptions = {
    {"--listen", true}, {"--port", true},     {"--token-file", true}, {"--workers", true},
    {"--queue", true},  {"--max-body", true}, {"--timeout", true},    {"--follow", true}};

// The whole numbers that options take, and their ranges.
struct NumberOption {
    const char* name;
    long low, high;
};
const NumberOption kNumbers[] = {{"--port", 0, 65535},
                                 {"--workers", 1, 1024},
                                 {"--queue", 0, 1000000},
                                 {"--max-body", 1, 1L << 40},
                                 {"--timeout", 1, 86400}};

int ParseOptions(const std::vector<std::string>& args, Options& options, std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kServe, problem);
    for (const auto& [name, value] : parsed.options) {
        if (name == "--listen") {
            if (!ParseListen(value, options.host, options.port)) {
                return Usage(err, kServe,
                             BadValue(name, value,
                                      "a numeric address and a port: 127.0.0.1:8077, [::1]:8077"));
            }
            continue;
        }
        if (name == "--token-file") {
            options.token_file = value;
            continue;
        }
        if (name == "--follow") {
            if (!IsCatalogue(value)) {
                return Usage(
                    err, kServe,
                    "--follow needs a catalogue (postgresql://...), not " + ShownTarget(value));
            }
            options.follow = value;
            continue;
        }
        for (const NumberOption& number : kNumbers) {
            if (name != number.name) continue;
            long count = 0;
            if (!ParseWholeNumber(value, number.low, number.high, count)) {
                return Usage(err, kServe,
                             BadValue(name, value,
                                      "a whole number from " + std::to_string(number.low) + " to " +
                                          std::to_string(number.high)));
            }
            if (name == "--port") options.port = static_cast<int>(count);
            if (name == "--workers") options.workers = static_cast<size_t>(count);
            if (name == "--queue") options.queue = static_cast<size_t>(count);
            if (name == "--max-body") options.max_body = static_cast<size_t>(count);
            if (name == "--timeout") options.timeout = static_cast<time_t>(count);
        }
    }
    if (parsed.operands.size() != 1) return Usage(err, kServe, "serve needs one index");
    options.index = parsed.operands[0];
    if (options.workers == 0) options.workers = static_cast<size_t>(std::max(1, getNumCores()));
    return kQuorvelOk;
}

// Waits for SIGTERM or SIGINT on a thread of its own (the signals are blocked in every
// thread, so that none of them is interrupted) and then makes the server stop accepting:
// the listening socket is shut down, the accept loop ends, and the queue serves what it
// holds. (Server::stop would close the connections still waiting unanswered.)
class StopOnSignal {
  public:
    StopOnSignal(std::ostream& err, std::mutex& err_mutex) : err_(err), err_mutex_(err_mutex) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &signals_, &old_mask_);
        thread_ = std::thread([this] { Wait(); });
    }
    ~StopOnSignal() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        // A signal still pending would act once unblocked: it is taken here.
        timespec none{0, 0};
        while (sigtimedwait(&signals_, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

    // The socket to shut down from now on; false when a signal came already.
    bool Listening(int socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_ = socket;
        return !stopped_;
    }
    bool Stopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

  private:
    void Wait() {
        int signal = 0;
        sigwait(&signals_, &signal);
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        stopped_ = true;
        {
            std::lock_guard<std::mutex> err_lock(err_mutex_);
            err_ << "quorvel: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                 << ": answering the requests accepted, then stopping\n";
        }
        if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
    }

    std::ostream& err_;
    std::mutex& err_mutex_;
    sigset_t signals_, old_mask_;
    std::mutex mutex_;
    int socket_ = -1;
    bool stopped_ = false, done_ = false;
    std::thread thread_;
};

#ifdef QUORVEL_HAS_CATALOGUE
// Tells the live index of the rounds that the follower applies, so that they are searched
// without waiting for the next poll, and a removal at all (an add and a removal in one
// round leave the count as it was). Rounds applied before the index is open are passed on
// when it is.
class FollowRelay {
  public:
    void Round(bool removed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index_ != nullptr) return index_->Changed(removed);
        missed_ = true;
        missed_removal_ = missed_removal_ || removed;
    }
    void Attach(LiveIndex* index) {
        std::lock_guard<std::mutex> lock(mutex_);
        index_ = index;
        if (index_ != nullptr && missed_) index_->Changed(missed_removal_);
    }

  private:
    std::mutex mutex_;
    LiveIndex* index_ = nullptr;
    bool missed_ = false, missed_removal_ = false;
};
#endif

int Serve(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& /*out*/,
          std::ostream& err) {
    Options options;
    if (const int status = ParseOptions(args, options, err)) return status;
    ServiceSettings settings;
    std::string problem;
    if (!ReadToken(options.token_file, settings.token, problem)) {
        err << "quorvel: " << problem << "\n";
        return kQuorvelUsage;
    }
    if (settings.token.empty() && !IsLoopback(options.host)) {
        err << "quorvel: adds on " << options.host
            << " need a token: give --token-file or set QUORVEL_TOKEN\n";
        return kQuorvelUsage;
    }
    settings.max_body = options.max_body;
    settings.workers = options.workers;
    settings.max_waiting = options.queue;

    std::mutex err_mutex;
    StopOnSignal stop(err, err_mutex);  // before any thread starts, so all inherit the mask
    // What the index says before the server listens (a damaged reference left out, say)
    // is held until the line that tells where it listens, which comes first.
    std::vector<std::string> held;
    bool holding = true;
    auto say_held = [&] {  // with err_mutex held
        for (const std::string& message : held) err << "quorvel: " << message << "\n";
        held.clear();
        holding = false;
    };
    // Messages of the index and the follower, held until then.
    auto report = [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(err_mutex);
        if (holding) {
            held.push_back(message);
        } else {
            err << "quorvel: " << message << "\n";
        }
    };
#ifdef QUORVEL_HAS_CATALOGUE
    FollowRelay relay;
#endif
    std::unique_ptr<LiveIndex> index;
    // Declared after the index: stopped before it goes.
#ifdef QUORVEL_HAS_CATALOGUE
    std::unique_ptr<catalogue::FollowerThread> follower;
#endif
    try {
        if (!options.follow.empty()) {
#ifdef QUORVEL_HAS_CATALOGUE
            // The follower first: it makes the index file when missing, and refuses one
            // that holds references of its own.
            catalogue::Follower::Options follow;
            follow.on_round = [&relay](const catalogue::FollowStatus&, int64_t, int64_t removed) {
                relay.Round(removed > 0);
            };
            follow.on_problem = [&](const std::string& message) {
                report(message + "; trying again");
            };
            follower.reset(new catalogue::FollowerThread(
                options.follow, options.index, follow, [&](const std::string& failure) {
                    report(failure + "; the node no longer follows the catalogue");
                }));
            settings.follows = true;
            settings.follow_status = [&follower] {
                return catalogue::StatusJson(follower->Status());
            };
            settings.follow_failure = [&follower] { return follower->Failure(); };
#else
            err << "quorvel: this quorvel was built without the catalogue (PostgreSQL)\n";
            return kQuorvelUsage;
#endif
        }
        index.reset(new LiveIndex(options.index, kPoll, report));
    } catch (const match::IndexError& error) {
        std::lock_guard<std::mutex> lock(err_mutex);
        say_held();
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelIndexProblem;
    }
#ifdef QUORVEL_HAS_CATALOGUE
    relay.Attach(index.get());
#endif

    ServiceCounters counters;
    httplib::Server server;
    InstallService(server, *index, settings, counters);
    server.new_task_queue = [&] {
        return new BoundedTaskQueue(options.workers, options.queue, counters.waiting);
    };
    int listening = -1;
    server.set_socket_options([&](int socket) {
        // SO_REUSEADDR alone: a second server on the same port is refused, as it would
        // not be with the library's SO_REUSEPORT.
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = socket;
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_read_timeout(options.timeout);
    server.set_write_timeout(options.timeout);

    int port = options.port;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(options.host)) > 0
                                 : server.bind_to_port(options.host, port);
    if (!bound) {
        std::lock_guard<std::mutex> lock(err_mutex);
        say_held();
        err << "quorvel: cannot listen on " << AddressText(options.host, options.port) << "\n";
        return kQuorvelUsage;
    }
    // The library listens with a backlog of 5, too few for clients that connect at once.
    listen(listening, SOMAXCONN);
    {
        std::lock_guard<std::mutex> lock(err_mutex);
        err << "quorvel: listening on " << AddressText(options.host, port) << "\n";
        err << "quorvel: " << index->Current()->matcher.Size() << " references of " << options.index
            << ", " << options.workers << " workers\n";
        if (!options.follow.empty()) {
            err << "quorvel: following " << ShownTarget(options.follow) << "\n";
        }
        say_held();
    }
    if (stop.Listening(listening)) server.listen_after_bind();
    if (!stop.Stopped()) {
        err << "quorvel: the server stopped accepting connections\n";
        return kQuorvelSomeFailed;
    }
    return kQuorvelOk;
}

}  // namespace

extern const Command kServe = {"serve", kSynopsis, kHelp, Serve};

}  // namespace cli
