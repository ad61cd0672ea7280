#include "quorvel/http_queue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace cli {

namespace {

thread_local bool refusing = false;

constexpr int kRefuserNice = 10;

}  // namespace

BoundedTaskQueue::BoundedTaskQueue(size_t workers, size_t max_waiting, std::atomic<size_t>& waiting)
    : workers_(std::max<size_t>(workers, 1)),
      max_waiting_(max_waiting),
      max_refusing_(std::max<size_t>(max_waiting, 16)),
      waiting_(waiting) {
    for (size_t i = 0; i < workers_; ++i) {
        threads_.emplace_back([this] { Serve(workers_line_, false); });
    }
    threads_.emplace_back([this] { Serve(refuser_line_, true); });
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

bool BoundedTaskQueue::Refusing() { return refusing; }

void BoundedTaskQueue::enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Connections handed to the workers and not finished: those on a worker and those
    // waiting for one.
    if (workers_line_.tasks.size() + busy_ < workers_ + max_waiting_) {
        workers_line_.tasks.push_back(std::move(fn));
        waiting_ = workers_line_.tasks.size();
        workers_line_.ready.notify_one();
        return;
    }
    refuser_room_.wait(lock, [&] { return refuser_line_.tasks.size() < max_refusing_; });
    refuser_line_.tasks.push_back(std::move(fn));
    refuser_line_.ready.notify_one();
}

void BoundedTaskQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutting_down_ && threads_.empty()) return;
        shutting_down_ = true;
    }
    workers_line_.ready.notify_all();
    refuser_line_.ready.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void BoundedTaskQueue::Serve(Line& line, bool refuser) {
    refusing = refuser;
    if (refuser) {
        // The refuser runs at a lower priority than the workers: under overload, clients
        // that connect again at once after their 503 would otherwise take the workers'
        // CPU for refusals. (On Linux the nice value is per thread.)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kRefuserNice);
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            line.ready.wait(lock, [&] { return shutting_down_ || !line.tasks.empty(); });
            if (line.tasks.empty()) return;  // shutting down, and nothing is left
            task = std::move(line.tasks.front());
            line.tasks.pop_front();
            if (refuser) {
                refuser_room_.notify_one();
            } else {
                ++busy_;
                waiting_ = line.tasks.size();
            }
        }
        task();
        if (!refuser) {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
    }
}

}  // namespace cli
