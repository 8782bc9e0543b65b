// The vector kernels of the sweeps, on vectors and matrix columns padded with
// zeros to whole blocks of lanes, and of the exact pass.
#ifndef TULVANE_SIMD_KERNELS_H
#define TULVANE_SIMD_KERNELS_H

#include "simd_dispatch.h"

#include <cstddef>
#include <memory>
#include <vector>

// The sweeps keep their vectors and matrix columns padded with zeros to a
// multiple of `lanes` values and work through them in blocks of that many:
// the products of a block go into a local array first, so that the compiler
// sees no aliasing and turns each block into vector instructions even at
// the optimisation level R uses.
constexpr std::size_t lanes = 4;

inline std::size_t padded(std::size_t length) {
  return (length + lanes - 1) / lanes * lanes;
}

// Storage for doubles whose first one sits on a 64-byte boundary, so that
// no block of lanes straddles two cache lines.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  void resize(std::size_t count) {
    storage_.resize(count + 64 / sizeof(double));
    void* first = storage_.data();
    std::size_t space = storage_.size() * sizeof(double);
    first_ = static_cast<double*>(
        std::align(64, count * sizeof(double), first, space));
  }
  double* data() const { return first_; }

 private:
  std::vector<double> storage_;
  double* first_ = nullptr;
};

// x += y * s. A length that is not a whole number of blocks (the exact
// pass's vectors, which are not padded) ends value by value.
TULVANE_KERNEL_INLINE void add_scaled(double* x, const double* y, double s,
                                      std::size_t length) {
  std::size_t p = 0;
  for (; p + lanes <= length; p += lanes) {
    double block[lanes];
    for (std::size_t u = 0; u < lanes; ++u) block[u] = y[p + u] * s;
    for (std::size_t u = 0; u < lanes; ++u) x[p + u] += block[u];
  }
  for (; p < length; ++p) x[p] += y[p] * s;
}

// x = Y s for the `count` columns of Y, `stride` values apart. Each block of
// x is summed over the columns in order in four accumulators, which the
// compiler keeps in one vector register: a sum kept in memory would wait on
// its own store at every column.
inline void multiply(double* x, const double* y, const double* s,
                     std::size_t count, std::size_t stride) {
  static_assert(lanes == 4, "one accumulator per lane");
  for (std::size_t p = 0; p < stride; p += lanes) {
    double x0 = 0, x1 = 0, x2 = 0, x3 = 0;
    const double* column = y + p;
    for (std::size_t c = 0; c < count; ++c, column += stride) {
      x0 += column[0] * s[c];
      x1 += column[1] * s[c];
      x2 += column[2] * s[c];
      x3 += column[3] * s[c];
    }
    x[p] = x0;
    x[p + 1] = x1;
    x[p + 2] = x2;
    x[p + 3] = x3;
  }
}

// The sum of x[j] * y[j] over j < length, in four interleaved partial sums,
// which the compiler keeps in one vector register, so that each addition
// does not wait on the one before.
TULVANE_KERNEL_INLINE double dot(const double* x, const double* y,
                                 std::size_t length) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t j = 0;
  for (; j + lanes <= length; j += lanes) {
    s0 += x[j] * y[j];
    s1 += x[j + 1] * y[j + 1];
    s2 += x[j + 2] * y[j + 2];
    s3 += x[j + 3] * y[j + 3];
  }
  double sum = (s0 + s1) + (s2 + s3);
  for (; j < length; ++j) sum += x[j] * y[j];
  return sum;
}

// x += (y0 * s0 + y1 * s1) + (y2 * s2 + y3 * s3): four columns per pass
// over x, which loads and stores x a quarter as often.
TULVANE_KERNEL_INLINE void add_four_scaled(double* x, const double* y0,
                                           const double* y1, const double* y2,
                                           const double* y3, const double* s,
                                           std::size_t length) {
  std::size_t p = 0;
  for (; p + lanes <= length; p += lanes) {
    double block[lanes];
    for (std::size_t u = 0; u < lanes; ++u) {
      block[u] = (y0[p + u] * s[0] + y1[p + u] * s[1]) +
                 (y2[p + u] * s[2] + y3[p + u] * s[3]);
    }
    for (std::size_t u = 0; u < lanes; ++u) x[p + u] += block[u];
  }
  for (; p < length; ++p) {
    x[p] += (y0[p] * s[0] + y1[p] * s[1]) + (y2[p] * s[2] + y3[p] * s[3]);
  }
}

// x[0 .. lanes) += y[0 .. lanes) * s
inline void add_scaled_block(double* x, const double* y, double s) {
  for (std::size_t u = 0; u < lanes; ++u) x[u] += y[u] * s;
}

// The columns of a panel: entries whose updates share one pass over C.
constexpr std::size_t panel_width = 8;

// V = -C Q, for the `count` columns of C and the panel_width columns of Q
// and V, all `stride` values apart. Each block of lanes of the rows of V is
// summed over the columns of C in order in panel_width accumulators, which
// the compiler keeps in vector registers: each block of C loaded serves all
// of them, and their additions do not wait on one another. Too large for
// the compiler to inline into the sweep that calls it, it carries its own
// copies for each processor level, one set in each file that uses it.
TULVANE_SIMD_KERNEL
static inline void multiply_panel(double* v, const double* c, const double* q,
                                  std::size_t count, std::size_t stride) {
  static_assert(panel_width == 8, "one accumulator per column");
  for (std::size_t p = 0; p < stride; p += lanes) {
    double sum[panel_width][lanes] = {};
    const double* column = c + p;
    for (std::size_t k = 0; k < count; ++k, column += stride) {
      const double* s = q + k;
      add_scaled_block(sum[0], column, s[0]);
      add_scaled_block(sum[1], column, s[stride]);
      add_scaled_block(sum[2], column, s[2 * stride]);
      add_scaled_block(sum[3], column, s[3 * stride]);
      add_scaled_block(sum[4], column, s[4 * stride]);
      add_scaled_block(sum[5], column, s[5 * stride]);
      add_scaled_block(sum[6], column, s[6 * stride]);
      add_scaled_block(sum[7], column, s[7 * stride]);
    }
    for (std::size_t t = 0; t < panel_width; ++t) {
      for (std::size_t u = 0; u < lanes; ++u) v[p + u + t * stride] = -sum[t][u];
    }
  }
}

// x -= (y - z) * s
inline void subtract_scaled_difference(double* x, const double* y,
                                       const double* z, double s,
                                       std::size_t length) {
  for (std::size_t p = 0; p < length; p += lanes) {
    double block[lanes];
    for (std::size_t u = 0; u < lanes; ++u) block[u] = (y[p + u] - z[p + u]) * s;
    for (std::size_t u = 0; u < lanes; ++u) x[p + u] -= block[u];
  }
}

#endif
