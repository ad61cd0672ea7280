// The worker threads of both programs: how many a run gets, and the pool that runs the
// files' jobs on them and hands the results to the thread that owns it.
#ifndef QUORVEL_PROGRAMS_WORKER_POOL_H
#define QUORVEL_PROGRAMS_WORKER_POOL_H

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Number of processors currently online (negative if the system cannot tell).
int getNumCores();

// Number of worker threads for a run: cores clamped to [2, 8], then at most files.
int worker_thread_count(int cores, int files);

// Runs the tasks 0, 1, ..., count - 1 on detached worker threads, each task once, started
// in that order, and hands each finished task to the thread that owns the pool, which
// takes it (and gets the exception it threw, if any).
//
// The workers are detached so that the owner may leave, and the process exit, while a
// task is still stuck (in a decoder, say): what the workers use is shared with them and
// released by whoever is last. A pool destroyed before all its tasks have been taken
// starts no more of them, and its workers end as their tasks do; once every task has been
// taken, its destructor waits for the workers to end, which they then do at once.
class TaskPool {
  public:
    enum class Backlog {
        // A task starts only while the tasks running and those finished but not taken yet
        // are fewer than the threads: each worker hands its result over before it starts
        // on the next task, and no more results wait than there are threads.
        kHandOver,
        // A worker goes on to the next task as soon as it has finished one; finished tasks
        // wait for the owner in any number.
        kRunAhead,
    };

    // Starts threads workers (at most count of them do anything) over task. Throws
    // std::runtime_error("Problem creating thread\n") when a thread cannot be started.
    TaskPool(int count, int threads, Backlog backlog, std::function<void(int)> task);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Takes the next finished task, in the order in which they finished, and gives its
    // number in *task. With a deadline, gives false (taking nothing) if no task has
    // finished by then. Rethrows the exception the task threw. At most count calls of
    // this and Take, together.
    bool TakeFinished(int* task, const std::chrono::steady_clock::time_point* deadline = nullptr);

    // Waits until task has finished, and takes it. Rethrows the exception it threw.
    void Take(int task);

  private:
    struct State;
    static void Work(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// A TaskPool whose tasks give a Result each, taken by the owner.
template <typename Result>
class WorkerPool {
  public:
    using Backlog = TaskPool::Backlog;

    WorkerPool(int count, int threads, Backlog backlog, std::function<Result(int)> task)
        : results_(std::make_shared<std::vector<Result>>(static_cast<size_t>(count))),
          tasks_(count, threads, backlog,
                 [results = results_, task = std::move(task)](int i) { (*results)[i] = task(i); }) {
    }

    // The result of the next finished task, as TaskPool::TakeFinished.
    bool TakeFinished(Result* result,
                      const std::chrono::steady_clock::time_point* deadline = nullptr) {
        int task = 0;
        if (!tasks_.TakeFinished(&task, deadline)) return false;
        *result = std::move((*results_)[task]);
        return true;
    }

    // The result of task, once it has finished, as TaskPool::Take.
    Result Take(int task) {
        tasks_.Take(task);
        return std::move((*results_)[task]);
    }

  private:
    // Shared with the workers: a task may still store its result after the owner has gone.
    std::shared_ptr<std::vector<Result>> results_;
    TaskPool tasks_;
};

#endif
