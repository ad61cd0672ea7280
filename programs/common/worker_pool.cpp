// The worker threads of the programs.
#include "common/worker_pool.h"

#include <unistd.h>

int getNumCores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int worker_thread_count(int cores, int files) {
    int threads = cores;
    if (threads < 2) threads = 2;
    if (threads > 8) threads = 8;
    if (files < threads) threads = files;
    return threads;
}
