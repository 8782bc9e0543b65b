// The fit's library runs its passes on several threads through OpenMP where
// the compiler offers it (R's SHLIB_OPENMP_CXXFLAGS), on one otherwise. Work
// is split so that every sum is taken in an order fixed by the data alone:
// results do not depend on the number of threads. Only the calling thread,
// R's, looks for interrupts.
#ifndef TULVANE_THREADS_H
#define TULVANE_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

// A pass takes several threads only when its work, in floating-point
// operations, passes this: a parallel region costs its threads' start and
// its barrier, and on a busy machine a barrier waits for a thread that the
// system has set aside for a whole time slice. About 3 ms of work on one
// core.
constexpr double work_worth_threads = 1e7;

// 0 on the thread that called into the library.
inline int thread_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

#endif
