// The queue of the query server's connections: a fixed number of workers serve the
// accepted connections in the order they came, and at most a fixed number wait for a
// worker. A connection beyond that is served by a refuser thread instead, on which
// Refusing() is true: every request it carries is answered with 503 at once, so that an
// overloaded server says so instead of letting connections pile up without bound.
#ifndef QUORVEL_PROGRAMS_QUORVEL_HTTP_QUEUE_H
#define QUORVEL_PROGRAMS_QUORVEL_HTTP_QUEUE_H

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

class BoundedTaskQueue : public httplib::TaskQueue {
  public:
    // Starts the workers (at least 1) and the refuser. waiting counts the connections
    // waiting for a worker, for whoever reports it.
    BoundedTaskQueue(size_t workers, size_t max_waiting, std::atomic<size_t>& waiting);
    ~BoundedTaskQueue() override;

    // Hands the connection to a worker, to the end of the waiting line, or, when the line
    // is full, to the refuser. Blocks (the server accepts nothing meanwhile) only while
    // the refuser's own line (as long as the waiting line, at least 16) is full too.
    void enqueue(std::function<void()> fn) override;
    // Serves every connection handed over so far, then stops the threads.
    void shutdown() override;

    // True on the refuser thread.
    static bool Refusing();

  private:
    struct Line {
        std::deque<std::function<void()>> tasks;
        std::condition_variable ready;  // a task came, or the queue shuts down
    };
    void Serve(Line& line, bool refuser);

    const size_t workers_, max_waiting_, max_refusing_;
    std::atomic<size_t>& waiting_;
    std::mutex mutex_;
    Line workers_line_, refuser_line_;
    std::condition_variable refuser_room_;  // the refuser took a task
    size_t busy_ = 0;                       // workers serving a connection
    bool shutting_down_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cli

#endif
