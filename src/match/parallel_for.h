// ParallelFor: one loop spread over a few threads, for the work of an index open that
// splits into independent pieces (one per reference).
#ifndef QUORVEL_MATCH_PARALLEL_FOR_H
#define QUORVEL_MATCH_PARALLEL_FOR_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace match {

// Runs work(i) once for every i in [0, n) on up to `threads` threads (fewer when no
// more can be started). The first exception a call throws is thrown again here, once
// every thread has stopped; the calls not yet started then are skipped.
template <class Work>
void ParallelFor(size_t n, unsigned threads, const Work& work) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&] {
        try {
            for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next = n;
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < std::min<size_t>(threads, n); ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace match

#endif
