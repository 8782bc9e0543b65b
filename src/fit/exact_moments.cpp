// The exact expectation step and the side statistics of the maximisation
// step.
#include "exact_moments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "sweep_kernels.h"

namespace {

// Interrupts are looked for after the observation that brings the work done
// since the last look past this many floating-point operations: often enough
// to answer within a fraction of a second, rarely enough to cost nothing.
constexpr double work_between_interrupt_checks = 1e7;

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

// The log-determinant of a symmetric positive definite matrix from its
// Cholesky factor: twice the sum of the logs of the factor's diagonal.
double log_det_from_factor(const double* factor, std::size_t m) {
  double sum = 0;
  for (std::size_t t = 0; t < m; ++t) sum += std::log(factor[t + t * m]);
  return 2 * sum;
}

}  // namespace

std::vector<std::size_t> count_missing(const Observations& x) {
  std::vector<std::size_t> counts(x.n, 0);
  for (std::size_t k = 0; k < x.p; ++k) {
    const double* column = x.values + k * x.n;
    for (std::size_t i = 0; i < x.n; ++i) counts[i] += is_missing(column[i]);
  }
  return counts;
}

void conditional_sd(const Observations& x,
                    const std::vector<std::size_t>& missing_counts,
                    const std::vector<double*>& conditional_cov, double* sd) {
  for (std::size_t i = 0; i < x.n; ++i) {
    const std::size_t m = missing_counts[i];
    const double* cov = conditional_cov[i];
    // the covariance lists the missing entries in ascending order
    std::size_t l = 0;
    for (std::size_t k = 0; k < x.p; ++k) {
      const bool missing = is_missing(x.values[i + k * x.n]);
      sd[i + k * x.n] = missing ? std::sqrt(cov[l + l * m]) : 0.0;
      l += missing;
    }
  }
}

// ---------------------------------------------------------------------------
// Exact moments

// The observation at hand and the scratch storage of its computation, sized
// once for the largest number of missing entries and reused by all.
struct ExactMoments::Workspace {
  Workspace(std::size_t p, std::size_t largest)
      : values(p),
        residual(p),
        left_product(p),
        weighted_residual(p),
        missing(largest),
        missing_row(largest),
        missing_col(largest),
        h(largest),
        shift(largest),
        column(largest),
        factor(largest * largest) {}

  // the observation's entries, which become its completed entries
  std::vector<double> values;
  // r = x - vec(M), zero at the missing entries, as an a x b matrix
  std::vector<double> residual;
  // P R, then P R Q
  std::vector<double> left_product, weighted_residual;
  double quadratic = 0;  // r' Lambda r
  std::size_t m = 0;
  std::vector<std::size_t> missing;  // ascending positions
  std::vector<std::size_t> missing_row, missing_col;
  std::vector<double> h, shift, column;
  std::vector<double> factor;  // m x m
};

ExactMoments::ExactMoments(const MatrixNormalModel& model) : model_(model) {
  const std::size_t a = model.a;
  const std::size_t b = model.b;
  std::vector<double> row_factor(model.row_precision,
                                 model.row_precision + a * a);
  std::vector<double> col_factor(model.col_precision,
                                 model.col_precision + b * b);
  if (!cholesky(row_factor.data(), a) || !cholesky(col_factor.data(), b)) {
    throw std::domain_error(
        "not positive definite: the row or column precision");
  }
  // log|c kron(Q, P)| = a b log c + a log|Q| + b log|P|
  log_det_precision_ =
      static_cast<double>(a * b) * std::log(model.precision_multiplier) +
      static_cast<double>(a) * log_det_from_factor(col_factor.data(), b) +
      static_cast<double>(b) * log_det_from_factor(row_factor.data(), a);
}

void ExactMoments::run(const Observations& x,
                       const std::vector<std::size_t>& missing_counts,
                       const ExactMomentsOutput& output,
                       const InterruptCheck& check_interrupt) const {
  const std::size_t n = x.n;
  const std::size_t p = x.p;
  const std::size_t largest =
      n == 0 ? 0
             : *std::max_element(missing_counts.begin(), missing_counts.end());
  Workspace work(p, largest);
  const double log_two_pi = std::log(2 * std::acos(-1.0));
  const double product_cost =
      2.0 * static_cast<double>(p) * static_cast<double>(model_.a + model_.b);
  double work_since_check = 0;
  for (std::size_t i = 0; i < n; ++i) {
    work.m = 0;
    for (std::size_t k = 0; k < p; ++k) {
      const double value = x.values[i + k * n];
      work.values[k] = value;
      if (!is_missing(value)) {
        work.residual[k] = value - model_.mean[k];
      } else {
        work.residual[k] = 0;
        work.missing[work.m] = k;
        work.missing_row[work.m] = k % model_.a;
        work.missing_col[work.m] = k / model_.a;
        ++work.m;
      }
    }
    const std::size_t m = work.m;
    precision_times_residual(work);
    double log_det_missing = 0;  // log|Lambda_MM|
    double explained = 0;        // h' Lambda_MM^-1 h
    if (m > 0) {
      missing_precision(work);
      if (!cholesky(work.factor.data(), m)) {
        throw std::domain_error(
            "not positive definite: the precision of the missing entries of "
            "observation " +
            std::to_string(i + 1));
      }
      log_det_missing = log_det_from_factor(work.factor.data(), m);
      explained = solve_shift(work);
      // the conditional mean mu_M - Lambda_MM^-1 h
      for (std::size_t t = 0; t < m; ++t) {
        const std::size_t k = work.missing[t];
        work.values[k] = model_.mean[k] - work.shift[t];
      }
      invert_lower(work.factor.data(), m, work.column.data());
      lower_gram(work.factor.data(), m, output.conditional_cov[i]);
    }
    for (std::size_t k = 0; k < p; ++k) {
      output.completed[i + k * n] = work.values[k];
    }
    const std::size_t observed = p - m;
    output.loglik[i] =
        observed == 0 ? 0
                      : -0.5 * (static_cast<double>(observed) * log_two_pi -
                                log_det_precision_ + log_det_missing +
                                work.quadratic - explained);
    const double dm = static_cast<double>(m);
    work_since_check += product_cost + dm * dm * dm;
    if (work_since_check > work_between_interrupt_checks) {
      check_interrupt();
      work_since_check = 0;
    }
  }
}

// Lambda r = c vec(P R Q)
TULVANE_SIMD_KERNEL
void ExactMoments::precision_times_residual(Workspace& work) const {
  const std::size_t a = model_.a;
  const std::size_t b = model_.b;
  const double* P = model_.row_precision;
  const double* Q = model_.col_precision;
  double* left = work.left_product.data();
  double* weighted = work.weighted_residual.data();
  std::fill(work.left_product.begin(), work.left_product.end(), 0.0);
  std::fill(work.weighted_residual.begin(), work.weighted_residual.end(), 0.0);
  for (std::size_t c = 0; c < b; ++c) {
    for (std::size_t k = 0; k < a; ++k) {
      add_scaled(left + c * a, P + k * a, work.residual[k + c * a], a);
    }
  }
  for (std::size_t c = 0; c < b; ++c) {
    for (std::size_t j = 0; j < b; ++j) {
      add_scaled(weighted + c * a, left + j * a, Q[j + c * b], a);
    }
  }
  const double multiplier = model_.precision_multiplier;
  work.quadratic = multiplier * dot(work.residual.data(), weighted, a * b);
  for (std::size_t t = 0; t < work.m; ++t) {
    work.h[t] = multiplier * weighted[work.missing[t]];
  }
}

// Lambda(k, j) = c P(r_k, r_j) Q(c_k, c_j) for the missing positions k, j.
void ExactMoments::missing_precision(Workspace& work) const {
  const std::size_t a = model_.a;
  const std::size_t b = model_.b;
  const std::size_t m = work.m;
  const std::size_t* rows = work.missing_row.data();
  const std::size_t* cols = work.missing_col.data();
  double* block = work.factor.data();
  for (std::size_t j = 0; j < m; ++j) {
    const double* p_col = model_.row_precision + rows[j] * a;
    const double* q_col = model_.col_precision + cols[j] * b;
    double* column = block + j * m;
    std::fill(column, column + j, 0.0);
    for (std::size_t k = j; k < m; ++k) {
      column[k] = model_.precision_multiplier * p_col[rows[k]] * q_col[cols[k]];
    }
  }
}

// Column by column: A(j:m, j) -= L(j:m, 0:j) L(j, 0:j)', then divided by the
// square root of its pivot.
TULVANE_SIMD_KERNEL
bool ExactMoments::cholesky(double* matrix, std::size_t m) {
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
    if (!(pivot > 0) || is_missing(pivot)) return false;
    const double root = std::sqrt(pivot);
    column[0] = root;
    for (std::size_t t = 1; t < length; ++t) column[t] /= root;
  }
  return true;
}

// Forward solve L y = h, then back solve L' s = y: s = Lambda_MM^-1 h, and
// y'y = h' Lambda_MM^-1 h.
double ExactMoments::solve_shift(Workspace& work) {
  const std::size_t m = work.m;
  const double* factor = work.factor.data();
  double* y = work.shift.data();
  std::copy(work.h.begin(), work.h.begin() + m, y);
  for (std::size_t j = 0; j < m; ++j) {
    y[j] /= factor[j + j * m];
    add_scaled(y + j + 1, factor + j + 1 + j * m, -y[j], m - j - 1);
  }
  const double explained = dot(y, y, m);
  for (std::size_t j = m; j-- > 0;) {
    y[j] = (y[j] - dot(factor + j + 1 + j * m, y + j + 1, m - j - 1)) /
           factor[j + j * m];
  }
  return explained;
}

// From the last column back: W(j, j) = 1 / L(j, j) and
// W(j+1:m, j) = -W(j, j) W(j+1:m, j+1:m) L(j+1:m, j), whose trailing block is
// already inverted. The zero upper triangle lets four columns of it be taken
// at a time from the row of the first.
TULVANE_SIMD_KERNEL
void ExactMoments::invert_lower(double* factor, std::size_t m, double* column) {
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
void ExactMoments::lower_gram(const double* inverse, std::size_t m,
                              double* cov) {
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
        cov[i + t + j * m] = dots[t];
        cov[j + (i + t) * m] = dots[t];
      }
    }
    for (; i <= j; ++i) {
      const double value = dot(inverse + j + i * m, v, length);
      cov[i + j * m] = value;
      cov[j + i * m] = value;
    }
  }
}

// ---------------------------------------------------------------------------
// Side statistics

void side_statistic(const SideStatisticRequest& request, double* statistic,
                    const InterruptCheck& check_interrupt) {
  const std::size_t a = request.a;
  const std::size_t b = request.b;
  const std::size_t n = request.x.n;
  const std::size_t p = a * b;
  const bool rows = request.side == 0;
  // D_i (rows) or D_i' (columns) is s x o; G is o x o.
  const std::size_t s = rows ? a : b;
  const std::size_t o = rows ? b : a;
  const double* G = request.precision;
  std::vector<double> sum(s * s, 0.0), deviation(p), product(p);
  std::vector<std::size_t> side_index(p), other_index(p);
  const double product_cost =
      2.0 * static_cast<double>(p) * static_cast<double>(s + o);
  double work_since_check = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double weight = request.weights[i];
    // a weight of zero drops the observation whatever its values
    if (weight == 0) continue;
    std::size_t m = 0;
    for (std::size_t c = 0, k = 0; c < b; ++c) {
      for (std::size_t r = 0; r < a; ++r, ++k) {
        const std::size_t u = rows ? r : c;
        const std::size_t v = rows ? c : r;
        deviation[u + v * s] =
            request.completed.values[i + k * n] - request.center[k];
        if (is_missing(request.x.values[i + k * n])) {
          side_index[m] = u;
          other_index[m] = v;
          ++m;
        }
      }
    }
    // product = D G
    std::fill(product.begin(), product.end(), 0.0);
    for (std::size_t v = 0; v < o; ++v) {
      for (std::size_t t = 0; t < o; ++t) {
        add_scaled(product.data() + v * s, deviation.data() + t * s,
                   G[t + v * o], s);
      }
    }
    // sum += w (D G) D'
    for (std::size_t u = 0; u < s; ++u) {
      for (std::size_t t = 0; t < o; ++t) {
        add_scaled(sum.data() + u * s, product.data() + t * s,
                   weight * deviation[u + t * s], s);
      }
    }
    const double* cov = request.conditional_cov[i];
    for (std::size_t j = 0; j < m; ++j) {
      const double* g_col = G + other_index[j] * o;
      double* sum_col = sum.data() + side_index[j] * s;
      for (std::size_t k = 0; k < m; ++k) {
        sum_col[side_index[k]] +=
            weight * cov[k + j * m] * g_col[other_index[k]];
      }
    }
    const double dm = static_cast<double>(m);
    work_since_check += product_cost + 2 * dm * dm;
    if (work_since_check > work_between_interrupt_checks) {
      check_interrupt();
      work_since_check = 0;
    }
  }
  for (std::size_t v = 0; v < s; ++v) {
    for (std::size_t u = 0; u < s; ++u) {
      statistic[u + v * s] = (sum[u + v * s] + sum[v + u * s]) / 2;
    }
  }
}
