#include "memory_check.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace {

// The bytes that can be had: MemAvailable where /proc/meminfo tells it, the
// physical memory where only that is known, 0 when nothing is.
double available_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return kilobytes * 1024;
  }
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  return static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<double>(sysconf(_SC_PAGESIZE));
#else
  return 0;
#endif
}

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
  return text;
}

}  // namespace

void ensure_memory(double bytes, const std::string& purpose) {
  // reading /proc/meminfo takes tens of microseconds, more than a small
  // fit's E-step; what fails below this size fails as std::bad_alloc
  constexpr double worth_asking = 64e6;
  if (bytes < worth_asking) return;
  const double available = available_bytes();
  if (available > 0 && bytes > available) {
    throw MemoryShortfall(purpose + " need " + gigabytes(bytes) + " (" +
                          std::to_string(static_cast<long long>(bytes)) +
                          " bytes) of memory, but about " +
                          gigabytes(available) + " are available.");
  }
}
