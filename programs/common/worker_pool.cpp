// The worker threads of the programs and their pool.
#include "common/worker_pool.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

int getNumCores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int worker_thread_count(int cores, int files) {
    int threads = cores;
    if (threads < 2) threads = 2;
    if (threads > 8) threads = 8;
    if (files < threads) threads = files;
    return threads;
}

// What the owner and the workers share. Everything but task and the constants is read
// and written under mutex.
struct TaskPool::State {
    enum Progress : char { kWaiting, kFinished, kTaken };

    State(int count, int limit, std::function<void(int)> task)
        : task(std::move(task)),
          count(count),
          limit(limit),
          progress(static_cast<size_t>(count), kWaiting),
          failures(static_cast<size_t>(count)) {}

    // Marks the finished task i as taken and gives its exception, if any.
    std::exception_ptr TakeLocked(int i) {
        progress[i] = kTaken;
        --held;
        ++taken;
        while (!finish_order.empty() && progress[finish_order.front()] == kTaken)
            finish_order.pop_front();
        room.notify_one();
        return std::move(failures[i]);
    }

    const std::function<void(int)> task;
    const int count;
    const int limit;  // most tasks running or finished but not taken, at any time

    std::mutex mutex;
    std::condition_variable finished;  // a task has finished, or the last worker ended
    std::condition_variable room;      // a task may start, or none will any more
    int next = 0;                      // the next task to start
    int running = 0;
    int held = 0;   // finished, not taken
    int taken = 0;  // taken by the owner
    int workers = 0;
    bool closed = false;  // the owner has gone: no task starts any more
    std::vector<Progress> progress;
    std::vector<std::exception_ptr> failures;
    std::deque<int> finish_order;  // finished tasks (and some taken ones) in order
};

TaskPool::TaskPool(int count, int threads, Backlog backlog, std::function<void(int)> task)
    : state_(std::make_shared<State>(count, backlog == Backlog::kHandOver ? threads : count,
                                     std::move(task))) {
    for (int t = 0; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->workers;
        }
        try {
            std::thread(&TaskPool::Work, state_).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            --state_->workers;
            state_->closed = true;  // the workers already started end after their task
            state_->room.notify_all();
            throw std::runtime_error("Problem creating thread\n");
        }
    }
}

TaskPool::~TaskPool() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->room.notify_all();
    if (state_->taken == state_->count)
        state_->finished.wait(lock, [&] { return state_->workers == 0; });
}

void TaskPool::Work(std::shared_ptr<State> state) {
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (true) {
        s.room.wait(lock,
                    [&] { return s.closed || s.next >= s.count || s.running + s.held < s.limit; });
        if (s.closed || s.next >= s.count) break;
        const int i = s.next++;
        ++s.running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            s.task(i);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        --s.running;
        ++s.held;
        s.progress[i] = State::kFinished;
        s.failures[i] = std::move(failure);
        s.finish_order.push_back(i);
        s.finished.notify_all();
    }
    if (--s.workers == 0) s.finished.notify_all();
}

bool TaskPool::TakeFinished(int* task, const std::chrono::steady_clock::time_point* deadline) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto any_finished = [&] { return !s.finish_order.empty(); };
    if (deadline == nullptr) {
        s.finished.wait(lock, any_finished);
    } else if (!s.finished.wait_until(lock, *deadline, any_finished)) {
        return false;
    }
    *task = s.finish_order.front();
    const std::exception_ptr failure = s.TakeLocked(*task);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return true;
}

void TaskPool::Take(int task) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finished.wait(lock, [&] { return s.progress[task] == State::kFinished; });
    const std::exception_ptr failure = s.TakeLocked(task);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}
