// Large buffers written for the first time. Where the system hands out
// fresh memory 4 KB at a time and transparent huge pages are available on
// request (Linux in its default "madvise" mode), the first write to each
// page is a fault; on the machines this package is benchmarked on a fault
// costs about 11 microseconds, so that filling a fresh vector of 25-44 MB
// took 92 ms, against 4 ms in memory the process already had and 8 ms in
// 2 MB pages (bench/fresh_memory.R). A fit at n = 100,000 writes several
// such buffers.
#ifndef TULVANE_FRESH_MEMORY_H
#define TULVANE_FRESH_MEMORY_H

#include <cstddef>
#include <memory>
#include <vector>

// Asks for huge pages for the 2 MB pages that lie wholly inside
// [data, data + bytes), before anything is written there. Only advice:
// where the system has no such request, or refuses it, nothing changes.
void prefer_huge_pages(void* data, std::size_t bytes);

// std::allocator, with the advice above for what it allocates.
template <typename T>
struct FreshMemoryAllocator {
  using value_type = T;
  FreshMemoryAllocator() = default;
  template <typename U>
  FreshMemoryAllocator(const FreshMemoryAllocator<U>&) {}
  T* allocate(std::size_t count) {
    T* data = std::allocator<T>().allocate(count);
    prefer_huge_pages(data, count * sizeof(T));
    return data;
  }
  void deallocate(T* data, std::size_t count) {
    std::allocator<T>().deallocate(data, count);
  }
};

template <typename T, typename U>
bool operator==(const FreshMemoryAllocator<T>&, const FreshMemoryAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const FreshMemoryAllocator<T>&, const FreshMemoryAllocator<U>&) {
  return false;
}

// A vector for values on the scale of the data (n x p and more).
template <typename T>
using LargeVector = std::vector<T, FreshMemoryAllocator<T>>;

#endif
