// Lets a long computation stop when R asks it to: on a user interrupt
// (Ctrl-C) or when a time limit set by setTimeLimit() has passed. R's check
// runs under R's unwind protection, so that its jump (the interrupt, or the
// time limit's error) does not skip C++ destructors: it arrives as the
// exception that the library's .Call entries (END_RCPP) resume as that same
// jump once every C++ frame is gone, and a tryCatch() around the call sees
// R's own condition.
#ifndef TULVANE_R_INTERRUPT_H
#define TULVANE_R_INTERRUPT_H

#include <Rcpp.h>

inline void check_r_interrupt() {
  Rcpp::unwindProtect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

#endif
