// R builds package code for the baseline x86-64 processor. The two sweeps
// spend nearly all their time in multiply-adds, which run several times
// faster with AVX2 and FMA, so GCC also builds them for the x86-64-v3 level
// and glibc picks that copy when the library is loaded on a processor that
// has it. FMA rounds once where the baseline rounds twice: the copies differ
// only in the last bits of the sums whose order is free. Other compilers and
// platforms build the one baseline copy.
#ifndef TULVANE_SIMD_DISPATCH_H
#define TULVANE_SIMD_DISPATCH_H

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && \
    defined(__x86_64__) && defined(__GLIBC__)
#define TULVANE_SWEEP_KERNEL \
  __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TULVANE_SWEEP_KERNEL
#endif

#endif
