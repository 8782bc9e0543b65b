// Memory that the machine cannot give is refused before it is asked for,
// with the amount and the reason, rather than met by std::bad_alloc halfway
// or by the system ending the process.
#ifndef TULVANE_MEMORY_CHECK_H
#define TULVANE_MEMORY_CHECK_H

#include <stdexcept>
#include <string>

struct MemoryShortfall : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws MemoryShortfall when `bytes` exceed the memory available (where the
// system tells it), naming `purpose`.
void ensure_memory(double bytes, const std::string& purpose);

#endif
