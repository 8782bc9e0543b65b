#include "dense_kernels.h"

#include <algorithm>
#include <cmath>

#include "sweep_kernels.h"

namespace {

// dots[t] = yt' v over `length` values, t < 4: four columns against one
// vector, so that v is loaded once for four products.
TULVANE_KERNEL_INLINE void four_dots(const double* y0, const double* y1,
                                     const double* y2, const double* y3,
                                     const double* v, std::size_t length,
                                     double* dots) {
  double s0[lanes] = {}, s1[lanes] = {}, s2[lanes] = {}, s3[lanes] = {};
  std::size_t p = 0;
  for (; p + lanes <= length; p += lanes) {
    for (std::size_t u = 0; u < lanes; ++u) {
      s0[u] += y0[p + u] * v[p + u];
      s1[u] += y1[p + u] * v[p + u];
      s2[u] += y2[p + u] * v[p + u];
      s3[u] += y3[p + u] * v[p + u];
    }
  }
  for (; p < length; ++p) {
    s0[0] += y0[p] * v[p];
    s1[0] += y1[p] * v[p];
    s2[0] += y2[p] * v[p];
    s3[0] += y3[p] * v[p];
  }
  dots[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  dots[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  dots[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  dots[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

}  // namespace

// Column by column: A(j:m, j) -= L(j:m, 0:j) L(j, 0:j)', then divided by the
// square root of its pivot.
TULVANE_SIMD_KERNEL
bool cholesky(double* matrix, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j) {
    double* column = matrix + j + j * m;
    const std::size_t length = m - j;
    const double* row = matrix + j;  // L(j, k) at row[k * m]
    std::size_t k = 0;
    for (; k + 4 <= j; k += 4) {
      const double s[4] = {-row[k * m], -row[(k + 1) * m], -row[(k + 2) * m],
                           -row[(k + 3) * m]};
      add_four_scaled(column, row + k * m, row + (k + 1) * m, row + (k + 2) * m,
                      row + (k + 3) * m, s, length);
    }
    for (; k < j; ++k) add_scaled(column, row + k * m, -row[k * m], length);
    const double pivot = column[0];
    if (!(pivot > 0) || !std::isfinite(pivot)) return false;
    const double root = std::sqrt(pivot);
    column[0] = root;
    for (std::size_t t = 1; t < length; ++t) column[t] /= root;
  }
  return true;
}

double log_det_from_factor(const double* factor, std::size_t m) {
  double sum = 0;
  for (std::size_t t = 0; t < m; ++t) sum += std::log(factor[t + t * m]);
  return 2 * sum;
}

double forward_solve(const double* factor, std::size_t m, double* y) {
  for (std::size_t j = 0; j < m; ++j) {
    y[j] /= factor[j + j * m];
    add_scaled(y + j + 1, factor + j + 1 + j * m, -y[j], m - j - 1);
  }
  return dot(y, y, m);
}

void back_solve(const double* factor, std::size_t m, double* y) {
  for (std::size_t j = m; j-- > 0;) {
    y[j] = (y[j] - dot(factor + j + 1 + j * m, y + j + 1, m - j - 1)) /
           factor[j + j * m];
  }
}

// From the last column back: W(j, j) = 1 / L(j, j) and
// W(j+1:m, j) = -W(j, j) W(j+1:m, j+1:m) L(j+1:m, j), whose trailing block is
// already inverted. The zero upper triangle lets four columns of it be taken
// at a time from the row of the first.
TULVANE_SIMD_KERNEL
void invert_lower(double* factor, std::size_t m, double* column) {
  for (std::size_t j = 0; j < m; ++j) std::fill(factor + j * m, factor + j * m + j, 0.0);
  for (std::size_t j = m; j-- > 0;) {
    double* diagonal = factor + j + j * m;
    *diagonal = 1 / *diagonal;
    const std::size_t length = m - j - 1;
    double* below = diagonal + 1;
    std::copy(below, below + length, column);
    std::fill(below, below + length, 0.0);
    std::size_t k = 0;
    for (; k + 4 <= length; k += 4) {
      const double* first = factor + (j + 1 + k) * (m + 1);
      add_four_scaled(below + k, first, first + m, first + 2 * m, first + 3 * m,
                      column + k, length - k);
    }
    for (; k < length; ++k) {
      add_scaled(below + k, factor + (j + 1 + k) * (m + 1), column[k],
                 length - k);
    }
    for (std::size_t t = 0; t < length; ++t) below[t] *= -*diagonal;
  }
}

// (W'W)(i, j) = W(j:m, i)' W(j:m, j) for i <= j: W is lower triangular.
TULVANE_SIMD_KERNEL
void lower_gram(const double* inverse, std::size_t m, double* product) {
  for (std::size_t j = 0; j < m; ++j) {
    const double* v = inverse + j + j * m;
    const std::size_t length = m - j;
    std::size_t i = 0;
    for (; i + 4 <= j + 1; i += 4) {
      const double* first = inverse + j + i * m;
      double dots[4];
      four_dots(first, first + m, first + 2 * m, first + 3 * m, v, length,
                dots);
      for (std::size_t t = 0; t < 4; ++t) {
        product[i + t + j * m] = dots[t];
        product[j + (i + t) * m] = dots[t];
      }
    }
    for (; i <= j; ++i) {
      const double value = dot(inverse + j + i * m, v, length);
      product[i + j * m] = value;
      product[j + i * m] = value;
    }
  }
}
