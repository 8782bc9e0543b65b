// A user interrupt seen from compiled code that owns C++ storage.
#ifndef TULVANE_INTERRUPT_H
#define TULVANE_INTERRUPT_H

#include <Rcpp.h>

namespace tulvane {

inline void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt() reacts to a pending interrupt by a jump to the top
// level, which would skip every C++ destructor on the way. Under
// R_ToplevelExec the jump stops at that call, which then returns FALSE;
// the exception raised instead unwinds the C++ frames, and the entry's
// END_RCPP turns it back into R's interrupt in the caller's context.
inline void throw_if_interrupted() {
  if (!R_ToplevelExec(check_user_interrupt, nullptr)) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace tulvane

#endif
