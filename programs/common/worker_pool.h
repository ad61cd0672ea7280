// The worker threads of the programs: how many a run gets.
#ifndef QUORVEL_PROGRAMS_WORKER_POOL_H
#define QUORVEL_PROGRAMS_WORKER_POOL_H

// Number of processors currently online (negative if the system cannot tell).
int getNumCores();

// Number of worker threads for a run: cores clamped to [2, 8], then at most files.
int worker_thread_count(int cores, int files);

#endif
