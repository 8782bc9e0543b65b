#include "exact_pass.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "dense_kernels.h"
#include "memory_check.h"
#include "common/sweep_kernels.h"
#include "threads.h"

namespace {

// Interrupts are looked for after the observation that brings the work done
// since the last look past this many floating-point operations: often enough
// to answer within a fraction of a second, rarely enough to cost nothing.
constexpr double work_between_interrupt_checks = 1e7;

const double log_two_pi = std::log(2 * std::acos(-1.0));

// The lower triangle of a symmetric matrix's principal block on `positions`.
void principal_block(const double* matrix, std::size_t order,
                     const std::vector<std::size_t>& positions,
                     double* block) {
  const std::size_t m = positions.size();
  for (std::size_t j = 0; j < m; ++j) {
    const double* column = matrix + positions[j] * order;
    for (std::size_t k = j; k < m; ++k) block[k + j * m] = column[positions[k]];
  }
}

// The inverse of a symmetric positive definite matrix from its Cholesky
// factor (destroyed), both triangles.
void inverse_from_factor(double* factor, std::size_t m, double* inverse,
                         DenseScratch& scratch) {
  invert_lower(factor, m, scratch);
  lower_gram(factor, m, inverse, scratch);
}

}  // namespace

double observed_log_density(std::size_t observed, double mahalanobis,
                            double log_det, double t_df) {
  if (observed == 0) return 0;
  const double p = static_cast<double>(observed);
  if (std::isinf(t_df)) {
    return -0.5 * (p * log_two_pi + log_det + mahalanobis);
  }
  return std::lgamma((t_df + p) / 2) - std::lgamma(t_df / 2) -
         0.5 * p * std::log(t_df * std::acos(-1.0)) - 0.5 * log_det -
         0.5 * (t_df + p) * std::log1p(mahalanobis / t_df);
}

double mixing_weight(std::size_t observed, double mahalanobis, double t_df) {
  if (std::isinf(t_df)) return 1;
  return (t_df + static_cast<double>(observed)) / (t_df + mahalanobis);
}

double conditional_variance_factor(std::size_t observed, double mahalanobis,
                                   double t_df) {
  if (std::isinf(t_df)) return 1;
  const double df = t_df + static_cast<double>(observed);
  if (!(df > 2)) return std::numeric_limits<double>::infinity();
  return (t_df + mahalanobis) / (df - 2);
}

double PatternCovariance::at(std::size_t t, std::size_t s) const {
  const std::size_t m = pattern.missing.size();
  if (dense != nullptr) return dense[t + s * m];
  const std::size_t rows = pattern.rows.size();
  const std::size_t cols = pattern.cols.size();
  return multiplier * row_inverse[t % rows + (s % rows) * rows] *
         col_inverse[t / rows + (s / rows) * cols];
}

ExactPass::ExactPass(const MatrixNormalModel& model)
    : model_(model), row_of_(model.a * model.b), col_of_(model.a * model.b) {
  const std::size_t a = model.a;
  const std::size_t b = model.b;
  for (std::size_t k = 0; k < a * b; ++k) {
    row_of_[k] = k % a;
    col_of_[k] = k / a;
  }
  std::vector<double> row_factor(model.row_precision,
                                 model.row_precision + a * a);
  std::vector<double> col_factor(model.col_precision,
                                 model.col_precision + b * b);
  DenseScratch scratch;
  if (!cholesky(row_factor.data(), a, scratch) ||
      !cholesky(col_factor.data(), b, scratch)) {
    throw std::domain_error(
        "not positive definite: the row or column precision");
  }
  // log|c kron(Q, P)| = a b log c + a log|Q| + b log|P|
  log_det_precision_ =
      static_cast<double>(a * b) * std::log(model.precision_multiplier) +
      static_cast<double>(a) * log_det_from_factor(col_factor.data(), b) +
      static_cast<double>(b) * log_det_from_factor(row_factor.data(), a);
}

namespace {

// A batch keeps its patterns' covariances until they are handed on together:
// at least one pattern per thread, and past that at most batch_storage
// doubles (8 MB). The storage is kept from one pass to the next, so it is
// sized to keep the threads busy between two hand-overs, not more.
constexpr std::size_t batch_storage = std::size_t(1) << 20;

}  // namespace

std::size_t ExactPass::slot_size(const MissingPattern& pattern,
                                 bool dense_covariance) {
  const std::size_t m = pattern.missing.size();
  if (pattern.rectangle) {
    return m + pattern.rows.size() * pattern.rows.size() +
           pattern.cols.size() * pattern.cols.size();
  }
  return m + (dense_covariance ? m * m : 0);
}

std::size_t ExactPass::plan_batches(const std::vector<MissingPattern>& patterns,
                                    bool dense_covariance, int threads,
                                    Storage& storage) {
  const std::size_t fewest = static_cast<std::size_t>(threads);
  storage.batch_ends.clear();
  std::size_t largest = 0;
  std::size_t begin = 0;
  while (begin < patterns.size()) {
    std::size_t end = begin;
    std::size_t stored = 0;
    do {
      stored += slot_size(patterns[end], dense_covariance);
      ++end;
    } while (end < patterns.size() &&
             (end - begin < fewest ||
              stored + slot_size(patterns[end], dense_covariance) <=
                  batch_storage));
    storage.batch_ends.push_back(end);
    largest = std::max(largest, stored);
    begin = end;
  }
  return largest;
}

// m^3 for the factor and inverse of the missing block, 2 p (a + b) for each
// observation's product with the precision.
double ExactPass::work_of(const MissingPattern& pattern) const {
  const double m = static_cast<double>(pattern.missing.size());
  const double product_cost = 2.0 * static_cast<double>(model_.a * model_.b) *
                              static_cast<double>(model_.a + model_.b);
  return m * m * m +
         product_cost * static_cast<double>(pattern.members.size());
}

// The pass takes threads only where its work pays for them; the patterns run
// in batches: those of a batch on the threads, then their covariances handed
// on together.
void ExactPass::run(const Observations& x, const ObservationMeans& means,
                    const std::vector<MissingPattern>& patterns,
                    const ObservationResults& results, bool dense_covariance,
                    const CovarianceConsumer& covariance,
                    const InterruptCheck& check_interrupt, int threads,
                    Storage& storage) const {
  double work = 0;
  std::size_t most_missing = 0;
  for (const MissingPattern& pattern : patterns) {
    work += work_of(pattern);
    most_missing = std::max(most_missing, pattern.missing.size());
  }
  const int team = threads > 1 && work > work_worth_threads ? threads : 1;
  const std::size_t largest =
      plan_batches(patterns, dense_covariance, team, storage);
  if (storage.covariances.size() < largest) {
    ensure_memory(8.0 * static_cast<double>(largest),
                  "The conditional covariance of " +
                      std::to_string(most_missing) + " missing entries");
    // the old values are not needed: free them before asking for more
    std::vector<double>().swap(storage.covariances);
    storage.covariances.resize(largest);
  }
  while (storage.workspaces.size() < static_cast<std::size_t>(team)) {
    storage.workspaces.emplace_back(x.p);
  }
  std::size_t begin = 0;
  for (std::size_t end : storage.batch_ends) {
    if (storage.slots.size() < end - begin) storage.slots.resize(end - begin);
    double* next = storage.covariances.data();
    for (std::size_t g = begin; g < end; ++g) {
      const MissingPattern& pattern = patterns[g];
      CovarianceSlot& slot = storage.slots[g - begin];
      slot.variances = next;
      next += pattern.missing.size();
      slot.dense = slot.row_inverse = slot.col_inverse = nullptr;
      if (pattern.rectangle) {
        slot.row_inverse = next;
        next += pattern.rows.size() * pattern.rows.size();
        slot.col_inverse = next;
        next += pattern.cols.size() * pattern.cols.size();
      } else if (dense_covariance) {
        slot.dense = next;
        next += pattern.missing.size() * pattern.missing.size();
      }
    }
    run_batch(x, means, patterns, begin, end, results, storage,
              check_interrupt, team);
    storage.batch.clear();
    for (std::size_t g = begin; g < end; ++g) {
      const CovarianceSlot& slot = storage.slots[g - begin];
      if (patterns[g].missing.empty()) continue;
      storage.batch.push_back(PatternCovariance{
          patterns[g], slot.variances, slot.dense, slot.row_inverse,
          slot.col_inverse, slot.multiplier});
    }
    if (!storage.batch.empty()) covariance(storage.batch, team);
    check_interrupt();
    begin = end;
  }
}

// The patterns [begin, end) on `threads` threads. A failure (a block that is
// not positive definite, an interrupt) stops the others from starting new
// patterns and is rethrown here; of several failing patterns, the first.
void ExactPass::run_batch(const Observations& x, const ObservationMeans& means,
                          const std::vector<MissingPattern>& patterns,
                          std::size_t begin, std::size_t end,
                          const ObservationResults& results, Storage& storage,
                          const InterruptCheck& check_interrupt,
                          int threads) const {
  const std::size_t none = patterns.size();
  std::size_t failed = none;
  std::exception_ptr failure;
  bool stop = false;
  double work_since_check = 0;
  // Runs of adjacent patterns, about 16 per thread: their observations are
  // adjacent rows, which one thread writing while another writes the next
  // ones would make the cores fight over the same cache lines.
  const std::size_t run_length = std::max<std::size_t>(
      1, (end - begin) / (16 * static_cast<std::size_t>(threads)));
#pragma omp parallel for schedule(dynamic, run_length) num_threads(threads) if (threads > 1)
  for (std::size_t g = begin; g < end; ++g) {
    bool stopping;
#pragma omp atomic read
    stopping = stop;
    if (stopping) continue;
    const int thread = thread_index();
    try {
      run_pattern(x, means, patterns[g], results, storage.slots[g - begin],
                  storage.workspaces[thread]);
      if (thread == 0) {
        work_since_check += work_of(patterns[g]);
        if (work_since_check > work_between_interrupt_checks) {
          work_since_check = 0;
          check_interrupt();
        }
      }
    } catch (...) {
#pragma omp critical(tulvane_pass_failure)
      {
        if (g < failed) {
          failed = g;
          failure = std::current_exception();
        }
      }
#pragma omp atomic write
      stop = true;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// One pattern: the factor of its missing block, every observation's
// conditional means, distance and log-density, and its covariance into
// `slot`.
void ExactPass::run_pattern(const Observations& x,
                            const ObservationMeans& means,
                            const MissingPattern& pattern,
                            const ObservationResults& results,
                            CovarianceSlot& slot, Workspace& work) const {
  const std::size_t n = x.n;
  const std::size_t p = x.p;
  const std::size_t m = pattern.missing.size();
  const std::size_t observed = p - m;
  double log_det_missing = 0;  // log|Lambda_MM|
  if (m > 0) {
    log_det_missing = pattern.rectangle ? factor_rectangle(pattern, work)
                                        : factor_general(pattern, work);
  }
  // log|Sigma_OO|, exactly 0 when nothing is observed
  const double log_det =
      observed == 0 ? 0 : log_det_missing - log_det_precision_;
  for (std::size_t i : pattern.members) {
    for (std::size_t k = 0; k < p; ++k) {
      const double value = x.values[i + k * n];
      work.residual[k] = is_missing(value) ? 0 : value - means.at(i, k);
      results.completed[i + k * n] = value;
    }
    precision_times_residual(pattern, work);
    double explained = 0;  // h' Lambda_MM^-1 h
    if (m > 0) {
      explained = pattern.rectangle ? solve_rectangle(pattern, work)
                                    : solve_general(m, work);
      for (std::size_t t = 0; t < m; ++t) {
        const std::size_t k = pattern.missing[t];
        results.completed[i + k * n] = means.at(i, k) - work.shift[t];
      }
    }
    const double mahalanobis =
        observed == 0 ? 0 : std::max(0.0, work.quadratic - explained);
    results.mahalanobis[i] = mahalanobis;
    results.log_det[i] = log_det;
    results.loglik[i] =
        observed_log_density(observed, mahalanobis, log_det, model_.t_df);
  }
  if (m > 0) covariance_of(pattern, slot, work);
}

double ExactPass::factor_general(const MissingPattern& pattern,
                                 Workspace& work) const {
  const std::size_t a = model_.a;
  const std::size_t b = model_.b;
  const std::size_t m = pattern.missing.size();
  work.factor.resize(m * m);
  double* block = work.factor.data();
  std::size_t* row = work.missing_row.data();
  std::size_t* col = work.missing_col.data();
  for (std::size_t t = 0; t < m; ++t) {
    row[t] = row_of_[pattern.missing[t]];
    col[t] = col_of_[pattern.missing[t]];
  }
  // Lambda(k, j) = c P(r_k, r_j) Q(c_k, c_j), lower triangle
  for (std::size_t j = 0; j < m; ++j) {
    const double* p_col = model_.row_precision + row[j] * a;
    const double* q_col = model_.col_precision + col[j] * b;
    double* column = block + j * m;
    for (std::size_t t = j; t < m; ++t) {
      column[t] = model_.precision_multiplier * p_col[row[t]] * q_col[col[t]];
    }
  }
  if (!cholesky(block, m, work.dense)) {
    throw std::domain_error(
        "not positive definite: the precision of the missing entries of "
        "observation " +
        std::to_string(pattern.members.front() + 1));
  }
  return log_det_from_factor(block, m);
}

// Lambda_MM = c kron(Q_CC, P_RR): its factor is sqrt(c) kron(L_Q, L_P), and
// log|Lambda_MM| = m log c + |R| log|Q_CC| + |C| log|P_RR|.
double ExactPass::factor_rectangle(const MissingPattern& pattern,
                                   Workspace& work) const {
  const std::size_t rows = pattern.rows.size();
  const std::size_t cols = pattern.cols.size();
  work.row_factor.resize(rows * rows);
  work.col_factor.resize(cols * cols);
  principal_block(model_.row_precision, model_.a, pattern.rows,
                  work.row_factor.data());
  principal_block(model_.col_precision, model_.b, pattern.cols,
                  work.col_factor.data());
  if (!cholesky(work.row_factor.data(), rows, work.dense) ||
      !cholesky(work.col_factor.data(), cols, work.dense)) {
    throw std::domain_error(
        "not positive definite: the precision of the missing entries of "
        "observation " +
        std::to_string(pattern.members.front() + 1));
  }
  return static_cast<double>(rows * cols) *
             std::log(model_.precision_multiplier) +
         static_cast<double>(rows) *
             log_det_from_factor(work.col_factor.data(), cols) +
         static_cast<double>(cols) *
             log_det_from_factor(work.row_factor.data(), rows);
}

// Forward solve L y = h, then back solve L' s = y: s = Lambda_MM^-1 h, and
// y'y = h' Lambda_MM^-1 h.
double ExactPass::solve_general(std::size_t m, Workspace& work) const {
  std::copy(work.h.begin(), work.h.begin() + m, work.shift.begin());
  const double explained = forward_solve(work.factor.data(), m, work.shift.data());
  back_solve(work.factor.data(), m, work.shift.data());
  return explained;
}

// With H the |R| x |C| matrix of h, the shift is
// P_RR^-1 H Q_CC^-1 / c: solves with P_RR on the columns of H, then with Q_CC
// on its rows; h' Lambda_MM^-1 h is the sum of H times the shift.
double ExactPass::solve_rectangle(const MissingPattern& pattern,
                                  Workspace& work) const {
  const std::size_t rows = pattern.rows.size();
  const std::size_t cols = pattern.cols.size();
  const double* row_factor = work.row_factor.data();
  const double* col_factor = work.col_factor.data();
  double* shift = work.shift.data();
  double* line = work.column.data();
  std::copy(work.h.begin(), work.h.begin() + rows * cols, shift);
  for (std::size_t c = 0; c < cols; ++c) {
    forward_solve(row_factor, rows, shift + c * rows);
    back_solve(row_factor, rows, shift + c * rows);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) line[c] = shift[r + c * rows];
    forward_solve(col_factor, cols, line);
    back_solve(col_factor, cols, line);
    for (std::size_t c = 0; c < cols; ++c) shift[r + c * rows] = line[c];
  }
  double explained = 0;
  for (std::size_t t = 0; t < rows * cols; ++t) {
    shift[t] /= model_.precision_multiplier;
    explained += work.h[t] * shift[t];
  }
  return explained;
}

// Lambda r = c vec(P R Q)
TULVANE_SIMD_KERNEL
void ExactPass::precision_times_residual(const MissingPattern& pattern,
                                         Workspace& work) const {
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
  for (std::size_t t = 0; t < pattern.missing.size(); ++t) {
    work.h[t] = multiplier * weighted[pattern.missing[t]];
  }
}

// The pattern's conditional covariance from its factors, into `slot`.
void ExactPass::covariance_of(const MissingPattern& pattern,
                              CovarianceSlot& slot, Workspace& work) const {
  const std::size_t m = pattern.missing.size();
  if (pattern.rectangle) {
    const std::size_t rows = pattern.rows.size();
    const std::size_t cols = pattern.cols.size();
    inverse_from_factor(work.row_factor.data(), rows, slot.row_inverse,
                        work.dense);
    inverse_from_factor(work.col_factor.data(), cols, slot.col_inverse,
                        work.dense);
    slot.multiplier = 1 / model_.precision_multiplier;
    for (std::size_t t = 0; t < m; ++t) {
      slot.variances[t] = slot.multiplier *
                          slot.row_inverse[(t % rows) * (rows + 1)] *
                          slot.col_inverse[(t / rows) * (cols + 1)];
    }
    return;
  }
  invert_lower(work.factor.data(), m, work.dense);
  const double* inverse = work.factor.data();
  // diag(W'W): the squared norms of the columns of W
  for (std::size_t t = 0; t < m; ++t) {
    slot.variances[t] = dot(inverse + t + t * m, inverse + t + t * m, m - t);
  }
  if (slot.dense != nullptr) lower_gram(inverse, m, slot.dense, work.dense);
}
