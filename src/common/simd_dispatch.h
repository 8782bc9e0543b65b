// Processor-specific copies of the hot numeric kernels.
#ifndef TULVANE_SIMD_DISPATCH_H
#define TULVANE_SIMD_DISPATCH_H

// R builds package code for the baseline x86-64 processor. Kernels that spend
// nearly all their time in multiply-adds run several times faster with AVX2
// and FMA, so GCC also builds them for the x86-64-v3 level and glibc picks
// that copy when the library is loaded on a processor that has it. FMA rounds
// once where the baseline rounds twice: the copies differ only in the last
// bits of sums whose order is free, so a kernel whose order of operations is
// fixed must not carry this attribute. Other compilers and platforms build
// the one baseline copy.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && \
    defined(__x86_64__) && defined(__GLIBC__)
#define TULVANE_SIMD_KERNEL \
  __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TULVANE_SIMD_KERNEL
#endif

// The small loops that a kernel calls must be compiled into each of its
// copies: a call to a separate function would run its baseline build.
#if defined(__GNUC__)
#define TULVANE_KERNEL_INLINE inline __attribute__((always_inline))
#else
#define TULVANE_KERNEL_INLINE inline
#endif

#endif
