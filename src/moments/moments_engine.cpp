// The moments engine.
#include "moments_engine.h"
#include "common/simd_dispatch.h"
#include "common/sweep_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// A product of precision diagonals used as a divisor: kept, sign included,
// unless it is not finite or smaller than 1e-10 in magnitude.
double guarded_divisor(double d) {
  return is_finite(d) && std::abs(d) >= 1e-10 ? d : 1e-10;
}

// From this many missing entries on, the covariance passes update a panel of
// entries per pass over C. The panel's own bookkeeping, about 8 m^2
// multiply-adds per pass against m^3, weighs more in smaller blocks, which
// keep the rounding of one entry at a time.
constexpr std::size_t smallest_panel_block = 64;

// Room for the coefficients of m entries in whole panels.
std::size_t panel_columns(std::size_t m) {
  return (m + panel_width - 1) / panel_width * panel_width;
}

// Entry l's update of C (stride rows): row and column l become v, the
// diagonal the conditional variance variance - t, kept only if finite and
// > 1e-10.
inline void replace_row_and_column(double* cov, std::size_t stride,
                                   std::size_t m, std::size_t l,
                                   const double* v, double variance, double t) {
  for (std::size_t j = 0; j < m; ++j) {
    cov[l + j * stride] = v[j];
    cov[j + l * stride] = v[j];
  }
  const double conditional = variance - t;
  cov[l + l * stride] =
      is_finite(conditional) && conditional > 1e-10 ? conditional : variance;
}

double blend_weight_of(double blend) {
  if (blend < 1) return blend > 0 ? blend : 0;
  return 1;  // blend >= 1, or NaN
}

}  // namespace

// The read-only values of the request, and what set-up derives from them.
struct MpemMoments::Request {
  arma::uword a, b;
  const double* mean;
  const double* row_precision;
  const double* col_precision;
  double precision_multiplier;
  int sweeps;
  arma::vec row_diag;
  arma::vec col_diag;
  double blend_weight;
};

// Polls for an interrupt once the work since the last poll exceeds a budget:
// often enough to stop within a fraction of a second, rarely enough to cost
// nothing measurable.
class MpemMoments::InterruptBudget {
 public:
  explicit InterruptBudget(InterruptPoll poll) : poll_(poll) {}

  void spend(std::size_t multiply_adds) {
    spent_ += multiply_adds;
    if (spent_ >= budget) {
      spent_ = 0;
      poll_();
    }
  }

 private:
  static constexpr std::size_t budget = 10000000;
  InterruptPoll poll_;
  std::size_t spent_ = 0;
};

// The missing entries of the observation at hand and the scratch storage of
// its sweeps, sized once for the largest observation and reused by all.
struct MpemMoments::Workspace {
  Workspace(const arma::mat& row_precision, arma::uword b, arma::uword largest,
            bool update_moments);

  arma::uword m = 0;
  const arma::uword* missing_index = nullptr;
  std::vector<arma::uword> missing_row, missing_col;
  std::vector<double> start;
  // The guarded divisor row_diag[r] * col_diag[c] of each missing entry.
  std::vector<double> divisor;
  // conditional-mean sweeps: a x b matrices with `row_stride` rows, the
  // rows past a being zero padding
  std::size_t row_stride = 0;
  std::vector<double> padded_row_precision;
  std::vector<double> residual, left_product, weighted_residual, update;
  std::vector<double> missing_value;
  // conditional-covariance sweeps: m x m matrices with padded(m) rows, the
  // coefficients with zero columns up to whole panels, and for large blocks
  // a panel's products and the columns of C it replaces
  AlignedBuffer cov, coefficients, v, panel, replaced;
};

MpemMoments::Workspace::Workspace(const arma::mat& row_precision,
                                  arma::uword b, arma::uword largest,
                                  bool update_moments)
    : missing_row(largest), missing_col(largest), start(largest),
      divisor(largest) {
  if (!update_moments || largest == 0) return;
  const arma::uword a = row_precision.n_rows;
  row_stride = padded(a);
  padded_row_precision.assign(row_stride * a, 0.0);
  for (arma::uword r = 0; r < a; ++r) {
    std::copy(row_precision.colptr(r), row_precision.colptr(r) + a,
              padded_row_precision.begin() + r * row_stride);
  }
  residual.resize(a);
  left_product.resize(row_stride * b);
  weighted_residual.resize(row_stride * b);
  update.resize(row_stride);
  missing_value.resize(largest);
  cov.resize(padded(largest) * largest);
  coefficients.resize(padded(largest) * panel_columns(largest));
  v.resize(padded(largest));
  if (largest >= smallest_panel_block) {
    panel.resize(padded(largest) * panel_width);
    replaced.resize(padded(largest) * panel_width);
  }
}

arma::uword MissingEntries::largest() const {
  arma::uword largest = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    largest = std::max(largest, count(i));
  }
  return largest;
}

MpemMoments::MpemMoments(
    arma::uword nrow, arma::uword ncol, const arma::mat& mean,
    const arma::mat& row_precision, const arma::mat& col_precision,
    double precision_multiplier, const arma::mat& completed,
    const std::vector<MatrixView>& conditional_cov,
    const MissingEntries& missing, const arma::vec& weights, int sweeps,
    double blend, bool update_moments, double* completed_storage,
    const std::vector<double*>& covariance_storage,
    InterruptPoll poll_interrupt)
    : row_correction(nrow, nrow, arma::fill::zeros),
      col_correction(ncol, ncol, arma::fill::zeros),
      scale_correction(0) {
  const Request request{nrow,
                        ncol,
                        mean.memptr(),
                        row_precision.memptr(),
                        col_precision.memptr(),
                        precision_multiplier,
                        sweeps,
                        row_precision.diag(),
                        col_precision.diag(),
                        blend_weight_of(blend)};
  std::copy(completed.begin(), completed.end(), completed_storage);
  const arma::uword n = completed.n_rows;

  Workspace workspace(row_precision, ncol, missing.largest(), update_moments);
  InterruptBudget interrupts(poll_interrupt);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = missing.count(i);
    if (m == 0) continue;
    workspace.m = m;
    workspace.missing_index = missing.of(i);
    for (arma::uword l = 0; l < m; ++l) {
      const arma::uword k = workspace.missing_index[l];
      workspace.missing_row[l] = k % nrow;
      workspace.missing_col[l] = k / nrow;
      workspace.divisor[l] = guarded_divisor(
          request.row_diag[k % nrow] * request.col_diag[k / nrow]);
    }
    diagonal_start(request, workspace);
    // The final covariance is written where the caller receives it; the
    // caller's own matrix is only read.
    double* cov = covariance_storage[i];
    const MatrixView& given = conditional_cov[i];
    if (update_moments) {
      conditional_mean_sweeps(request, workspace, interrupts,
                              completed_storage + i, n);
      conditional_cov_sweeps(request, workspace, interrupts, given, cov);
      if (!is_valid_covariance(MatrixView{cov, m, m}, m)) {
        store_diagonal_start(workspace, cov);
      }
    } else if (is_valid_covariance(given, m)) {
      std::copy(given.values, given.values + m * m, cov);
    } else {
      store_diagonal_start(workspace, cov);
    }
    accumulate_corrections(request, workspace, cov, weights[i]);
    interrupts.spend(m * m);
  }
}

bool MpemMoments::is_valid_covariance(const MatrixView& cov, arma::uword m) {
  if (cov.rows != m || cov.cols != m) return false;
  for (std::size_t k = 0; k < static_cast<std::size_t>(m) * m; ++k) {
    if (!is_finite(cov.values[k])) return false;
  }
  for (arma::uword t = 0; t < m; ++t) {
    if (!(cov.values[t + static_cast<std::size_t>(t) * m] > 1e-10)) return false;
  }
  return true;
}

void MpemMoments::diagonal_start(const Request& request,
                                 Workspace& workspace) {
  for (arma::uword l = 0; l < workspace.m; ++l) {
    const double v = (request.row_diag[workspace.missing_row[l]] *
                      request.precision_multiplier) *
                     request.col_diag[workspace.missing_col[l]];
    workspace.start[l] = is_finite(v) && std::abs(v) >= 1e-10 ? 1 / v : 1e10;
  }
}

void MpemMoments::store_diagonal_start(const Workspace& workspace,
                                       double* cov) {
  const std::size_t m = workspace.m;
  std::fill(cov, cov + m * m, 0.0);
  for (std::size_t t = 0; t < m; ++t) cov[t + t * m] = workspace.start[t];
}

// Gauss-Seidel steps on G(r, c) = 0 over the missing positions, where
// G = row_precision * (X - mean) * col_precision is the weighted residual:
// with symmetric positive definite precisions they converge to the
// conditional mean of the missing entries given the observed ones.
// `observation` points at the first entry of the observation's row of the
// completed data, whose entries lie n apart.
TULVANE_SIMD_KERNEL
void MpemMoments::conditional_mean_sweeps(const Request& request,
                                          Workspace& workspace,
                                          InterruptBudget& interrupts,
                                          double* observation, arma::uword n) {
  const std::size_t a = request.a;
  const std::size_t b = request.b;
  const std::size_t stride = workspace.row_stride;
  const double* rp = workspace.padded_row_precision.data();
  const double* cp = request.col_precision;
  const double* mean = request.mean;
  double* left = workspace.left_product.data();
  double* g = workspace.weighted_residual.data();
  double* u = workspace.update.data();

  // left = row_precision * (X - mean), then G = left * col_precision
  double* residual = workspace.residual.data();
  for (std::size_t c = 0; c < b; ++c) {
    for (std::size_t r = 0; r < a; ++r) {
      residual[r] = observation[(r + c * a) * n] - mean[r + c * a];
    }
    multiply(left + c * stride, rp, residual, a, stride);
  }
  for (std::size_t q = 0; q < b; ++q) {
    multiply(g + q * stride, left, cp + q * b, b, stride);
  }
  interrupts.spend((a + b) * b * stride);

  const arma::uword m = workspace.m;
  double* value = workspace.missing_value.data();
  for (arma::uword l = 0; l < m; ++l) {
    value[l] = observation[workspace.missing_index[l] * n];
  }
  for (int sweep = 0; sweep < request.sweeps; ++sweep) {
    for (arma::uword l = 0; l < m; ++l) {
      const std::size_t r = workspace.missing_row[l];
      const std::size_t c = workspace.missing_col[l];
      const double delta = -g[r + c * stride] / workspace.divisor[l];
      value[l] += delta;
      // G += delta * (column r of row_precision) * (row c of col_precision)
      for (std::size_t p = 0; p < stride; ++p) u[p] = delta * rp[p + r * stride];
      for (std::size_t q = 0; q < b; ++q) {
        add_scaled(g + q * stride, u, cp[c + q * b], stride);
      }
    }
    interrupts.spend(m * (b + 1) * stride);
  }
  for (arma::uword l = 0; l < m; ++l) {
    observation[workspace.missing_index[l] * n] = value[l];
  }
}

// Passes of the partitioned-inverse identities, one missing entry at a time:
// entry l's row and column are solved from row l of Q * C = I, the others
// held, so the passes drive C towards the inverse of Q, the precision of the
// missing entries. C is worked on in the workspace and stored into `cov`.
void MpemMoments::conditional_cov_sweeps(const Request& request,
                                         Workspace& workspace,
                                         InterruptBudget& interrupts,
                                         const MatrixView& warm_start,
                                         double* cov) {
  const std::size_t m = workspace.m;
  const std::size_t stride = padded(m);
  const double* start = workspace.start.data();
  double* work = workspace.cov.data();

  // The padding rows stay zero, so that they add nothing to C q.
  std::fill(work, work + stride * m, 0.0);
  if (is_valid_covariance(warm_start, workspace.m)) {
    const double* stored = warm_start.values;
    const double s1 = request.blend_weight * 0.5;
    const double s2 = 1 - request.blend_weight;
    for (std::size_t c = 0; c < m; ++c) {
      for (std::size_t r = 0; r < m; ++r) {
        const double diagonal = r == c ? start[r] : 0.0;
        work[r + c * stride] =
            (stored[r + c * m] + stored[c + r * m]) * s1 + diagonal * s2;
      }
    }
  } else {
    for (std::size_t t = 0; t < m; ++t) work[t + t * stride] = start[t];
  }

  covariance_passes(request, workspace, interrupts);

  // C is exactly symmetric, so each pair is summed once and stored twice.
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = c; r < m; ++r) {
      const double value = (work[r + c * stride] + work[c + r * stride]) * 0.5;
      cov[r + c * m] = value;
      cov[c + r * m] = value;
    }
  }
}

inline double MpemMoments::entry_variance(const Request& request,
                                          const Workspace& workspace,
                                          std::size_t l) {
  return 1 / (workspace.divisor[l] * request.precision_multiplier);
}

// The sweeps proper on the start matrix in workspace.cov. Each update costs
// one product C q with the coefficients q of its entry, which are the same
// in every pass and so are formed once, as the columns of
// workspace.coefficients.
TULVANE_SIMD_KERNEL
void MpemMoments::covariance_passes(const Request& request,
                                    Workspace& workspace,
                                    InterruptBudget& interrupts) {
  const std::size_t m = workspace.m;
  const std::size_t stride = padded(m);
  const std::size_t a = request.a;
  const std::size_t b = request.b;
  const double* rp = request.row_precision;
  const double* cp = request.col_precision;
  const arma::uword* rows = workspace.missing_row.data();
  const arma::uword* cols = workspace.missing_col.data();
  double* coefficients = workspace.coefficients.data();
  if (request.sweeps < 1) return;

  if (m == 1) {
    workspace.cov.data()[0] = entry_variance(request, workspace, 0);
    return;
  }
  for (std::size_t l = 0; l < m; ++l) {
    const double d = workspace.divisor[l];
    const double* rp_row = rp + rows[l];
    const double* cp_row = cp + cols[l];
    double* q = coefficients + l * stride;
    for (std::size_t j = 0; j < m; ++j) {
      q[j] = rp_row[rows[j] * a] * cp_row[cols[j] * b];
    }
    std::fill(q + m, q + stride, 0.0);
    // divided in blocks, so that the divisions run as vector instructions
    for (std::size_t p = 0; p < stride; p += lanes) {
      for (std::size_t u = 0; u < lanes; ++u) q[p + u] /= d;
    }
    q[l] = 0;
  }
  std::fill(coefficients + m * stride,
            coefficients + panel_columns(m) * stride, 0.0);

  for (int sweep = 0; sweep < request.sweeps; ++sweep) {
    if (m < smallest_panel_block) {
      covariance_pass_by_entry(request, workspace);
    } else {
      covariance_pass_by_panel(request, workspace);
    }
    interrupts.spend(m * m * stride);
  }
}

TULVANE_SIMD_KERNEL
void MpemMoments::covariance_pass_by_entry(const Request& request,
                                           Workspace& workspace) {
  const std::size_t m = workspace.m;
  const std::size_t stride = padded(m);
  double* cov = workspace.cov.data();
  const double* coefficients = workspace.coefficients.data();
  double* v = workspace.v.data();
  for (std::size_t l = 0; l < m; ++l) {
    const double variance = entry_variance(request, workspace, l);
    const double* q = coefficients + l * stride;
    // v = -C q, C being exactly symmetric
    std::fill(v, v + stride, 0.0);
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
      const double weight[4] = {-q[k], -q[k + 1], -q[k + 2], -q[k + 3]};
      const double* col = cov + k * stride;
      add_four_scaled(v, col, col + stride, col + 2 * stride,
                      col + 3 * stride, weight, stride);
    }
    for (; k < m; ++k) add_scaled(v, cov + k * stride, -q[k], stride);
    replace_row_and_column(cov, stride, m, l, v, variance, dot(q, v, m));
  }
}

// The same updates in the same order, panel_width entries per pass over C:
// V = -C Q for the panel's coefficients Q, from C as it stands before the
// panel. By the time entry l is updated, the panel's earlier entries i have
// replaced rows and columns i of C, so -C q for entry l is column l of V
// less (new column i - old column i) q[i] for each of them, except in rows
// i themselves, which are read afresh as -(new column i) . q. Equal to the
// entry-by-entry pass in exact arithmetic, it differs only in rounding.
TULVANE_SIMD_KERNEL
void MpemMoments::covariance_pass_by_panel(const Request& request,
                                           Workspace& workspace) {
  const std::size_t m = workspace.m;
  const std::size_t stride = padded(m);
  double* cov = workspace.cov.data();
  const double* coefficients = workspace.coefficients.data();
  double* panel = workspace.panel.data();
  double* replaced = workspace.replaced.data();
  for (std::size_t first = 0; first < m; first += panel_width) {
    const std::size_t width = std::min(panel_width, m - first);
    multiply_panel(panel, cov, coefficients + first * stride, m, stride);
    std::copy(cov + first * stride, cov + (first + width) * stride, replaced);
    for (std::size_t e = 0; e < width; ++e) {
      const std::size_t l = first + e;
      const double variance = entry_variance(request, workspace, l);
      const double* q = coefficients + l * stride;
      double* v = panel + e * stride;
      for (std::size_t earlier = 0; earlier < e; ++earlier) {
        const std::size_t i = first + earlier;
        subtract_scaled_difference(v, cov + i * stride,
                                   replaced + earlier * stride, q[i], stride);
      }
      for (std::size_t i = first; i < l; ++i) v[i] = -dot(cov + i * stride, q, m);
      replace_row_and_column(cov, stride, m, l, v, variance, dot(q, v, m));
    }
  }
}

// The order of the sums is fixed: C column by column, each pair adding to the
// column correction (weighted by the row precision), the row correction
// (weighted by the column precision) and the scale correction. A fused
// multiply-add would round each product and sum as one, so contraction is
// switched off here for the compilers that fuse by default where the
// processor has one (GCC and Clang on arm64 and ppc64le, for instance).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
void MpemMoments::accumulate_corrections(const Request& request,
                                         const Workspace& workspace,
                                         const double* cov, double weight) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const std::size_t m = workspace.m;
  const std::size_t a = request.a;
  const std::size_t b = request.b;
  const arma::uword* rows = workspace.missing_row.data();
  const arma::uword* cols = workspace.missing_col.data();
  double* row_sum = row_correction.memptr();
  double* col_sum = col_correction.memptr();
  double scale = scale_correction;
  for (std::size_t j = 0; j < m; ++j) {
    const double* rp_col = request.row_precision + rows[j] * a;
    const double* cp_col = request.col_precision + cols[j] * b;
    double* row_sum_col = row_sum + rows[j] * a;
    double* col_sum_col = col_sum + cols[j] * b;
    for (std::size_t k = 0; k < m; ++k) {
      const double v = weight * cov[k + j * m];
      const double rp = rp_col[rows[k]];
      const double cp = cp_col[cols[k]];
      col_sum_col[cols[k]] = rp * v + col_sum_col[cols[k]];
      row_sum_col[rows[k]] = cp * v + row_sum_col[rows[k]];
      scale = (v * rp) * cp + scale;
    }
  }
  scale_correction = scale;
}
