// The moment request driver and the moments engine.
#include "moments_engine.h"
#include "moments_request.h"
#include "r_values.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <stdexcept>

// R builds package code for the baseline x86-64 processor. The two sweeps
// spend nearly all their time in multiply-adds, which run several times
// faster with AVX2 and FMA, so GCC also builds them for the x86-64-v3 level
// and glibc picks that copy when the library is loaded on a processor that
// has it. FMA rounds once where the baseline rounds twice: the copies differ
// only in the last bits of the sums whose order is free. Other compilers and
// platforms build the one baseline copy.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12 && \
    defined(__x86_64__) && defined(__GLIBC__)
#define TULVANE_SWEEP_KERNEL \
  __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TULVANE_SWEEP_KERNEL
#endif

namespace {

// NaN and both infinities fail: every comparison with NaN is false.
bool is_finite(double value) { return std::abs(value) <= DBL_MAX; }

// A product of precision diagonals used as a divisor: kept, sign included,
// unless it is not finite or smaller than 1e-10 in magnitude.
double guarded_divisor(double d) {
  return is_finite(d) && std::abs(d) >= 1e-10 ? d : 1e-10;
}

// The sweeps keep their vectors and matrix columns padded with zeros to a
// multiple of `lanes` values and work through them in blocks of that many:
// the products of a block go into a local array first, so that the compiler
// sees no aliasing and turns each block into vector instructions even at
// the optimisation level R uses.
constexpr std::size_t lanes = 4;

std::size_t padded(std::size_t length) {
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

// x += y * s
inline void add_scaled(double* x, const double* y, double s,
                       std::size_t length) {
  for (std::size_t p = 0; p < length; p += lanes) {
    double block[lanes];
    for (std::size_t u = 0; u < lanes; ++u) block[u] = y[p + u] * s;
    for (std::size_t u = 0; u < lanes; ++u) x[p + u] += block[u];
  }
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
inline double dot(const double* x, const double* y, std::size_t length) {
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
inline void add_four_scaled(double* x, const double* y0, const double* y1,
                            const double* y2, const double* y3,
                            const double* s, std::size_t length) {
  for (std::size_t p = 0; p < length; p += lanes) {
    double block[lanes];
    for (std::size_t u = 0; u < lanes; ++u) {
      block[u] = (y0[p + u] * s[0] + y1[p + u] * s[1]) +
                 (y2[p + u] * s[2] + y3[p + u] * s[3]);
    }
    for (std::size_t u = 0; u < lanes; ++u) x[p + u] += block[u];
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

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
  // conditional-covariance sweeps: m x m matrices with padded(m) rows
  AlignedBuffer cov, coefficients, v;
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
  coefficients.resize(padded(largest) * largest);
  v.resize(padded(largest));
}

namespace {

double blend_weight_of(double blend) {
  if (blend < 1) return blend > 0 ? blend : 0;
  return 1;  // blend >= 1, or NaN
}

}  // namespace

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
    const std::vector<double*>& covariance_storage)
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
      conditional_mean_sweeps(request, workspace, completed_storage + i, n);
      conditional_cov_sweeps(request, workspace, given, cov);
      if (!is_valid_covariance(MatrixView{cov, m, m}, m)) {
        store_diagonal_start(workspace, cov);
      }
    } else if (is_valid_covariance(given, m)) {
      std::copy(given.values, given.values + m * m, cov);
    } else {
      store_diagonal_start(workspace, cov);
    }
    accumulate_corrections(request, workspace, cov, weights[i]);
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
TULVANE_SWEEP_KERNEL
void MpemMoments::conditional_mean_sweeps(const Request& request,
                                          Workspace& workspace,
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

  covariance_passes(request, workspace);

  // C is exactly symmetric, so each pair is summed once and stored twice.
  for (std::size_t c = 0; c < m; ++c) {
    for (std::size_t r = c; r < m; ++r) {
      const double value = (work[r + c * stride] + work[c + r * stride]) * 0.5;
      cov[r + c * m] = value;
      cov[c + r * m] = value;
    }
  }
}

// The sweeps proper on the start matrix in workspace.cov. Each update costs
// one product C q with the coefficients q of its entry, which are the same
// in every pass and so are formed once, as the columns of
// workspace.coefficients.
TULVANE_SWEEP_KERNEL
void MpemMoments::covariance_passes(const Request& request,
                                    Workspace& workspace) {
  const std::size_t m = workspace.m;
  const std::size_t stride = padded(m);
  const std::size_t a = request.a;
  const std::size_t b = request.b;
  const double* rp = request.row_precision;
  const double* cp = request.col_precision;
  const arma::uword* rows = workspace.missing_row.data();
  const arma::uword* cols = workspace.missing_col.data();
  double* cov = workspace.cov.data();
  double* coefficients = workspace.coefficients.data();
  double* v = workspace.v.data();
  if (request.sweeps < 1) return;

  if (m == 1) {
    cov[0] = 1 / (workspace.divisor[0] * request.precision_multiplier);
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

  for (int sweep = 0; sweep < request.sweeps; ++sweep) {
    for (std::size_t l = 0; l < m; ++l) {
      const double d = workspace.divisor[l];
      const double variance = 1 / (d * request.precision_multiplier);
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
      const double t = dot(q, v, m);
      for (std::size_t j = 0; j < m; ++j) {
        cov[l + j * stride] = v[j];
        cov[j + l * stride] = v[j];
      }
      const double conditional = variance - t;
      cov[l + l * stride] =
          is_finite(conditional) && conditional > 1e-10 ? conditional : variance;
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

// ---------------------------------------------------------------------------
// Request driver

namespace {

// A dense matrix counts its entries in 32 bits; a request that needs a
// larger one fails as the dense-matrix dependency itself fails for it.
void check_dense_size(arma::uword rows, arma::uword cols) {
  if (static_cast<double>(rows) * cols > static_cast<double>(ARMA_MAX_UWORD)) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
}

// The caller's covariances, read where they lie; R NULL gives 0 x 0. An
// element not stored as double is converted into `converted`, which must
// outlive the views.
std::vector<MatrixView> parse_warm_starts(
    const Rcpp::List& conditional_cov,
    std::vector<std::vector<double>>& converted) {
  const R_xlen_t n = conditional_cov.size();
  std::vector<MatrixView> warm_starts(n, MatrixView{nullptr, 0, 0});
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = conditional_cov[i];
    if (Rf_isNull(element)) continue;
    const std::pair<int, int> dims = matrix_dims(element);
    const arma::uword rows = dims.first;
    const arma::uword cols = dims.second;
    check_dense_size(rows, cols);
    Rcpp::Shield<SEXP> values(coerce_vector(element, REALSXP));
    const double* first = REAL(values);
    if (values != element) {
      converted.emplace_back(first, first + rows * cols);
      first = converted.back().data();
    }
    warm_starts[i] = MatrixView{first, rows, cols};
  }
  return warm_starts;
}

// Ascending positions of the entries of each row of `x` that are not finite.
// x is read in storage order, column by column, which meets the positions of
// every row in ascending order: once to count them, once to place them.
MissingEntries find_missing_entries(const arma::mat& x) {
  const arma::uword n = x.n_rows;
  MissingEntries missing;
  missing.offsets.assign(n + 1, 0);
  for (arma::uword k = 0; k < x.n_cols; ++k) {
    const double* column = x.colptr(k);
    for (arma::uword i = 0; i < n; ++i) {
      missing.offsets[i + 1] += !is_finite(column[i]);
    }
  }
  std::partial_sum(missing.offsets.begin(), missing.offsets.end(),
                   missing.offsets.begin());
  missing.positions.resize(missing.offsets[n]);
  if (missing.positions.empty()) return missing;
  std::vector<arma::uword> next(missing.offsets.begin(),
                                missing.offsets.end() - 1);
  for (arma::uword k = 0; k < x.n_cols; ++k) {
    const double* column = x.colptr(k);
    for (arma::uword i = 0; i < n; ++i) {
      if (!is_finite(column[i])) missing.positions[next[i]++] = k;
    }
  }
  return missing;
}

SEXP new_r_matrix(arma::uword rows, arma::uword cols) {
  return Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols));
}

SEXP r_matrix(const arma::mat& values) {
  SEXP matrix = new_r_matrix(values.n_rows, values.n_cols);
  std::copy(values.begin(), values.end(), REAL(matrix));
  return matrix;
}

// The result list with its completed data and covariances allocated before
// the engine runs, so that the engine writes them once, where they are
// returned: an observation with m missing entries gets an m x m matrix for
// the engine to fill, recorded in `covariance_storage`; any other gets a copy
// of its warm start. The corrections are added once the engine is done.
SEXP new_result_list(arma::uword n, arma::uword p,
                     const MissingEntries& missing,
                     const std::vector<MatrixView>& warm_starts,
                     std::vector<double*>& covariance_storage) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* labels[] = {"completed", "conditional_cov", "row_correction",
                          "col_correction", "scale_correction"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  SET_VECTOR_ELT(result, 0, new_r_matrix(n, p));
  SEXP conditional_cov = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(result, 1, conditional_cov);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword m = missing.count(i);
    const MatrixView& warm_start = warm_starts[i];
    SEXP cov = new_r_matrix(m > 0 ? m : warm_start.rows,
                            m > 0 ? m : warm_start.cols);
    SET_VECTOR_ELT(conditional_cov, i, cov);
    if (m > 0) {
      covariance_storage[i] = REAL(cov);
    } else {
      std::copy(warm_start.values,
                warm_start.values + warm_start.rows * warm_start.cols,
                REAL(cov));
    }
  }
  UNPROTECT(2);
  return result;
}

// R reports exhaustion of its memory by a jump, which the unwind protection
// turns into a C++ exception, so the engine is still destroyed.
void add_corrections(SEXP result, const MpemMoments& moments) {
  Rcpp::unwindProtect([result, &moments] {
    SET_VECTOR_ELT(result, 2, r_matrix(moments.row_correction));
    SET_VECTOR_ELT(result, 3, r_matrix(moments.col_correction));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(moments.scale_correction));
    return R_NilValue;
  });
}

}  // namespace

SEXP mpem_moments_cpp(const arma::mat& x, int nrow, int ncol,
                      const arma::mat& mean, const arma::mat& row_precision,
                      const arma::mat& col_precision,
                      double precision_multiplier, const arma::mat& completed,
                      const Rcpp::List& conditional_cov,
                      const arma::vec& weights, int sweeps, double blend,
                      bool update_moments) {
  // Counts compare as unsigned 32-bit patterns, so a negative nrow or ncol
  // never matches a dimension.
  const arma::uword a = static_cast<arma::uword>(nrow);
  const arma::uword b = static_cast<arma::uword>(ncol);
  const arma::uword n = x.n_rows;
  if (x.n_cols != a * b || completed.n_rows != n || completed.n_cols != a * b) {
    Rcpp::stop("x and completed must have compatible dimensions.");
  }
  if (mean.n_rows != a || mean.n_cols != b) {
    Rcpp::stop("mean has incompatible dimensions.");
  }
  if (row_precision.n_rows != a || row_precision.n_cols != a ||
      col_precision.n_rows != b || col_precision.n_cols != b) {
    Rcpp::stop("precision matrices have incompatible dimensions.");
  }
  if (weights.n_elem != n) {
    Rcpp::stop("weights must have one value per observation.");
  }
  if (static_cast<R_xlen_t>(n) != conditional_cov.size()) {
    Rcpp::stop("conditional_cov must have one element per observation.");
  }
  if (sweeps < 1 && update_moments) {
    Rcpp::stop("sweeps must be positive when moments are updated.");
  }
  if (!is_finite(precision_multiplier) || !(precision_multiplier > 0)) {
    Rcpp::stop("precision_multiplier must be positive.");
  }

  std::vector<std::vector<double>> converted;
  const std::vector<MatrixView> warm_starts =
      parse_warm_starts(conditional_cov, converted);
  const MissingEntries missing = find_missing_entries(x);
  const arma::uword largest = missing.largest();
  check_dense_size(largest, largest);
  std::vector<double*> covariance_storage(n, nullptr);
  Rcpp::Shield<SEXP> result(Rcpp::unwindProtect([&] {
    return new_result_list(n, a * b, missing, warm_starts, covariance_storage);
  }));
  const MpemMoments moments(a, b, mean, row_precision, col_precision,
                            precision_multiplier, completed, warm_starts,
                            missing, weights, sweeps, blend, update_moments,
                            REAL(VECTOR_ELT(result, 0)), covariance_storage);
  add_corrections(result, moments);
  return result;
}
