// Lets a long computation stop on a user interrupt (Ctrl-C): R's check runs
// in a top-level context, so R's jump cannot skip C++ destructors; a pending
// interrupt is rethrown as the exception that Rcpp's entry turns back into
// R's interrupt.
#ifndef TULVANE_INTERRUPT_H
#define TULVANE_INTERRUPT_H

#include <Rcpp.h>

inline void check_user_interrupt() {
  if (R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr) == FALSE) {
    throw Rcpp::internal::InterruptedException();
  }
}

#endif
