// The worker pool of the programs: every task once and in order of start, results taken
// by number or in order of finishing, the hand-over limit, exceptions, deadlines, and an
// owner that leaves while a task is stuck.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Backlog = TaskPool::Backlog;
using Clock = std::chrono::steady_clock;

// What the tasks of a test record and wait for; shared with the workers, which may
// outlive the pool.
struct Log {
    // Guards the three fields below; the methods take it for each access, so tests and workers can
    // call them at the same time.
    std::mutex mutex;
    // Shared by waiters with different conditions (starts, finishes, the gate), hence notify_all:
    // notify_one could wake a waiter whose condition is still false and leave the right one
    // asleep.
    std::condition_variable changed;
    std::vector<int> started;
    int finished = 0;
    bool open = true;  // the gate the blocking tasks wait at

    void Start(int task) {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(task);
        changed.notify_all();
    }
    void Finish() {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    }
    // The wait gives up the mutex while the gate is shut, so other tasks can still record their
    // start and SetGate can get in to open it.
    void WaitAtGate() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void SetGate(bool is_open) {
        std::lock_guard<std::mutex> lock(mutex);
        open = is_open;
        changed.notify_all();
    }
    // Waits (at most 10 s) until n tasks have started; false if they did not.
    bool WaitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return started.size() >= n; });
    }
    bool WaitFinished(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= n; });
    }
    // Returns a copy made under the lock, so the caller can compare it while workers go on
    // appending.
    std::vector<int> Started() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
};

TEST(WorkerPool, EveryTaskOnceWhicheverWayTheResultsAreTaken) {
    struct Case {
        int count, threads;
        Backlog backlog;
        bool by_number;
    };
    // The edges are no tasks with no threads, a single task, and more threads than tasks (5 on 8);
    // the 37-task cases make each worker run several.
    const Case cases[] = {{0, 0, Backlog::kHandOver, false},  {1, 1, Backlog::kHandOver, false},
                          {37, 3, Backlog::kHandOver, false}, {37, 8, Backlog::kRunAhead, false},
                          {37, 3, Backlog::kRunAhead, true},  {37, 8, Backlog::kHandOver, true},
                          {5, 8, Backlog::kHandOver, true}};
    for (const Case& c : cases) {
        auto log = std::make_shared<Log>();
        // The lambda holds its own shared_ptr, so the log lives as long as any copy of the task
        // function does.
        WorkerPool<std::string> pool(c.count, c.threads, c.backlog, [log](int task) {
            log->Start(task);
            return "task " + std::to_string(task);
        });
        // Finishing order is not fixed, so results are compared unordered; a multiset, unlike a
        // set, would also show a result delivered twice.
        std::multiset<std::string> results;
        for (int i = 0; i < c.count; ++i) {
            if (c.by_number) {
                EXPECT_EQ(pool.Take(i), "task " + std::to_string(i));
            } else {
                std::string result;
                ASSERT_TRUE(pool.TakeFinished(&result));
                results.insert(result);
            }
        }
        if (!c.by_number) {
            std::multiset<std::string> expected;
            for (int i = 0; i < c.count; ++i) expected.insert("task " + std::to_string(i));
            EXPECT_EQ(results, expected) << c.count << " tasks, " << c.threads << " threads";
        }
        // Started in the order of their numbers, each once.
        const std::vector<int> started = log->Started();
        ASSERT_EQ(started.size(), static_cast<size_t>(c.count));
        // As many distinct numbers as entries means no task ran twice.
        std::set<int> seen(started.begin(), started.end());
        EXPECT_EQ(seen.size(), started.size());
        // A lone worker logs its tasks one after another, so the log shows the order of start.
        // With several, one worker can overtake another before it reaches Start.
        if (c.threads == 1) {
            for (int i = 0; i < c.count; ++i) EXPECT_EQ(started[i], i);
        }
    }
}

TEST(WorkerPool, HandOverStartsATaskOnlyForEachResultTaken) {
    auto log = std::make_shared<Log>();
    WorkerPool<int> pool(6, 2, Backlog::kHandOver, [log](int task) {
        log->Start(task);
        return task;
    });
    ASSERT_TRUE(log->WaitStarted(2));
    // Both results wait for the owner, so no worker may start another task.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log->Started(), (std::vector<int>{0, 1}));
    int result = -1;
    // Either of the two running tasks may finish first, so the value can be 0 or 1. Taking it
    // makes room for exactly one more start, task 2.
    ASSERT_TRUE(pool.TakeFinished(&result));
    EXPECT_TRUE(result == 0 || result == 1) << result;
    ASSERT_TRUE(log->WaitStarted(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log->Started(), (std::vector<int>{0, 1, 2}));
    // One of the six results is already taken; these are the other five.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TakeFinished(&result));
}

TEST(WorkerPool, RunAheadGoesOnWithoutTheOwner) {
    auto log = std::make_shared<Log>();
    WorkerPool<int> pool(6, 2, Backlog::kRunAhead, [log](int task) {
        log->Start(task);
        return task;
    });
    // Nothing has been taken yet, so six starts on two threads show that finished results do not
    // hold the workers back.
    ASSERT_TRUE(log->WaitStarted(6)) << "the workers waited for the owner";
    // Taken last to first, so the pool must keep each result until its number is asked for.
    for (int i = 5; i >= 0; --i) EXPECT_EQ(pool.Take(i), i);
}

TEST(WorkerPool, TheExceptionOfATaskReachesTheOwner) {
    for (const bool by_number : {true, false}) {
        WorkerPool<int> pool(3, 2, Backlog::kRunAhead, [](int task) {
            if (task == 1) throw std::runtime_error("task 1 failed");
            return task * 10;
        });
        int failures = 0;
        std::vector<int> results;
        for (int i = 0; i < 3; ++i) {
            // The try sits inside the loop because the exception uses up one turn: three takes
            // give the values 0 and 20 and one failure, and the results after the failure must
            // still arrive.
            try {
                if (by_number) {
                    results.push_back(pool.Take(i));
                } else {
                    int result = -1;
                    ASSERT_TRUE(pool.TakeFinished(&result));
                    results.push_back(result);
                }
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "task 1 failed");
                ++failures;
            }
        }
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(std::multiset<int>(results.begin(), results.end()), (std::multiset<int>{0, 20}));
    }
}

TEST(WorkerPool, DeadlinePassesWhileATaskRuns) {
    auto log = std::make_shared<Log>();
    // Shut before the pool is built, as a worker may start the task at once.
    log->SetGate(false);
    WorkerPool<int> pool(1, 1, Backlog::kHandOver, [log](int task) {
        log->WaitAtGate();
        return task + 7;
    });
    int result = -1;
    const Clock::time_point soon = Clock::now() + std::chrono::milliseconds(50);
    // The task cannot pass the gate, so only the deadline can end this call; it must return false
    // and leave result at -1.
    EXPECT_FALSE(pool.TakeFinished(&result, &soon));
    EXPECT_EQ(result, -1);
    log->SetGate(true);
    const Clock::time_point later = Clock::now() + std::chrono::seconds(10);
    // The missed deadline must not lose the task: once the gate opens, the same task delivers 0 +
    // 7 = 7. The 10 s only bound a failing run.
    ASSERT_TRUE(pool.TakeFinished(&result, &later));
    EXPECT_EQ(result, 7);
}

TEST(WorkerPool, OwnerLeavesWhileATaskIsStuck) {
    for (const Backlog backlog : {Backlog::kHandOver, Backlog::kRunAhead}) {
        auto log = std::make_shared<Log>();
        log->SetGate(false);
        auto pool = std::make_unique<WorkerPool<std::vector<int>>>(10, 2, backlog, [log](int task) {
            log->Start(task);
            log->WaitAtGate();
            log->Finish();
            return std::vector<int>(1000, task);  // stored after the owner has gone
        });
        // Both workers are now held at the gate, with eight of the ten tasks not yet started.
        ASSERT_TRUE(log->WaitStarted(2));
        std::atomic<bool> gone{false};
        // The pool is destroyed on a thread of its own, so a destructor that waits for the stuck
        // tasks shows up as a failed check after 5 s and does not hang the test.
        std::thread leaving([&] {
            pool.reset();
            gone = true;
        });
        const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (!gone && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(gone) << "the owner waited for the stuck tasks";
        // Opened whether or not the check passed: if the destructor is waiting for the tasks, join
        // would otherwise never return.
        log->SetGate(true);
        leaving.join();
        ASSERT_TRUE(log->WaitFinished(2));
        // No task starts once the owner has gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Still the first two: the freed workers must not go on to the other eight tasks, even
        // with kRunAhead.
        EXPECT_EQ(log->Started().size(), 2u);
    }
}

}  // namespace
