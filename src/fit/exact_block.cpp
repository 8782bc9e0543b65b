#include "exact_block.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "memory_check.h"
#include "sweep_kernels.h"
#include "threads.h"

namespace {

constexpr std::size_t not_dense = std::numeric_limits<std::size_t>::max();

// Interrupts are looked for every so many floating-point operations.
constexpr double work_between_interrupt_checks = 1e7;

}  // namespace

ExactBlock::ExactBlock(const double* rows, const double* weights,
                       const double* covariates, std::size_t n,
                       std::size_t covariate_count, std::size_t a,
                       std::size_t b, const PatternGrouping& grouping,
                       int threads)
    : n_(n), covariate_count_(covariate_count), a_(a), b_(b), threads_(threads),
      rows_(rows, rows + n * a * b), weights_(weights, weights + n),
      covariates_(covariates, covariates + n * covariate_count),
      patterns_(missing_patterns(Observations{rows_.data(), n, a * b}, a,
                                 grouping)),
      intercept_only_(covariate_count == 1 &&
                      std::all_of(covariates_.begin(), covariates_.end(),
                                  [](double z) { return z == 1; })),
      coefficients_(covariate_count * a * b),
      completed_(n * a * b), loglik_(n), mixing_(n), distance_(n),
      dense_index_(a * b, not_dense) {
  const std::size_t p = a * b;
  if (!intercept_only_) mean_rows_.resize(n * p);
  std::size_t variance_count = 0;
  for (const MissingPattern& pattern : patterns_) {
    variance_at_.push_back(variance_count);
    variance_count += pattern.missing.size();
    if (pattern.rectangle) {
      rectangle_term_of_.push_back(rectangle_terms_.size());
      rectangle_terms_.push_back(RectangleTerm{&pattern, 0, {}, {}});
    } else {
      rectangle_term_of_.push_back(0);
      for (std::size_t k : pattern.missing) dense_index_[k] = 0;
    }
  }
  variances_.resize(variance_count);
  for (std::size_t k = 0; k < p; ++k) {
    if (dense_index_[k] == not_dense) continue;
    dense_index_[k] = dense_positions_.size();
    dense_positions_.push_back(k);
  }
  const double d = static_cast<double>(dense_positions_.size());
  ensure_memory(8 * d * d, "The summed conditional covariances of the " +
                               std::to_string(dense_positions_.size()) +
                               " entries that are missing in some observation");
  dense_sum_.resize(dense_positions_.size() * dense_positions_.size());
}

ObservationMeans ExactBlock::means() const {
  if (intercept_only_) return ObservationMeans{coefficients_.data(), 1};
  return ObservationMeans{mean_rows_.data(), n_};
}

void ExactBlock::e_step(const MatrixNormalModel& model,
                        const double* coefficients, EStepSums& sums,
                        double* mahalanobis, double* log_det,
                        const InterruptCheck& check_interrupt) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  std::copy(coefficients, coefficients + K * p, coefficients_.begin());
  t_df_ = model.t_df;
  if (!intercept_only_) {
    // M = Z B
    std::fill(mean_rows_.begin(), mean_rows_.end(), 0.0);
    for (std::size_t k = 0; k < p; ++k) {
      for (std::size_t j = 0; j < K; ++j) {
        add_scaled(mean_rows_.data() + k * n_, covariates_.data() + j * n_,
                   coefficients[j + k * K], n_);
      }
    }
  }
  std::fill(dense_sum_.begin(), dense_sum_.end(), 0.0);
  const ExactPass pass(model);
  pass.run(observations(), means(), patterns_,
           ObservationResults{completed_.data(), distance_.data(), log_det,
                              loglik_.data()},
           !dense_positions_.empty(),
           [this](const PatternCovariance& covariance) {
             add_covariance(covariance);
           },
           check_interrupt, threads_);
  std::copy(distance_.begin(), distance_.end(), mahalanobis);
  for (const MissingPattern& pattern : patterns_) {
    const std::size_t observed = p - pattern.missing.size();
    for (std::size_t i : pattern.members) {
      mixing_[i] = mixing_weight(observed, distance_[i], t_df_);
    }
  }
  const ObservationMeans mean = means();
  sums.loglik = 0;
  std::fill(sums.cross, sums.cross + K * p, 0.0);
  std::fill(sums.gram, sums.gram + K * K, 0.0);
  std::vector<double> scaled(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    if (weights_[i] == 0) continue;
    sums.loglik += weights_[i] * loglik_[i];
    scaled[i] = weights_[i] * mixing_[i];
  }
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = 0; i < n_; ++i) {
      if (weights_[i] == 0) continue;
      const double deviation =
          scaled[i] * (completed_[i + k * n_] - mean.at(i, k));
      for (std::size_t j = 0; j < K; ++j) {
        sums.cross[j + k * K] += covariates_[i + j * n_] * deviation;
      }
    }
  }
  for (std::size_t i = 0; i < n_; ++i) {
    if (weights_[i] == 0) continue;
    for (std::size_t l = 0; l < K; ++l) {
      const double zl = scaled[i] * covariates_[i + l * n_];
      for (std::size_t j = 0; j < K; ++j) {
        sums.gram[j + l * K] += covariates_[i + j * n_] * zl;
      }
    }
  }
}

void ExactBlock::add_covariance(const PatternCovariance& covariance) {
  const MissingPattern& pattern = covariance.pattern;
  const std::size_t g = &pattern - patterns_.data();
  const std::size_t m = pattern.missing.size();
  std::copy(covariance.variances, covariance.variances + m,
            variances_.begin() + variance_at_[g]);
  double weight = 0;
  for (std::size_t i : pattern.members) weight += weights_[i];
  if (pattern.rectangle) {
    RectangleTerm* term = &rectangle_terms_[rectangle_term_of_[g]];
    const std::size_t rows = pattern.rows.size();
    const std::size_t cols = pattern.cols.size();
    term->weight = weight * covariance.multiplier;
    term->row_inverse.assign(covariance.row_inverse,
                             covariance.row_inverse + rows * rows);
    term->col_inverse.assign(covariance.col_inverse,
                             covariance.col_inverse + cols * cols);
    return;
  }
  if (weight == 0) return;
  const std::size_t d = dense_positions_.size();
  for (std::size_t s = 0; s < m; ++s) {
    double* column = dense_sum_.data() + dense_index_[pattern.missing[s]] * d;
    const double* source = covariance.dense + s * m;
    for (std::size_t t = 0; t < m; ++t) {
      column[dense_index_[pattern.missing[t]]] += weight * source[t];
    }
  }
}

void ExactBlock::side(const double* precision, int side, double* statistic,
                      const InterruptCheck& check_interrupt) const {
  const std::size_t s = side == 0 ? a_ : b_;
  std::vector<double> sum(s * s, 0.0);
  add_residual_side(precision, side, sum.data(), check_interrupt);
  add_covariance_side(precision, side, sum.data());
  for (std::size_t v = 0; v < s; ++v) {
    for (std::size_t u = 0; u < s; ++u) {
      statistic[u + v * s] = (sum[u + v * s] + sum[v + u * s]) / 2;
    }
  }
}

// sum_i w_i u_i D_i G D_i', with D_i = R_i (rows) or R_i' (columns), s x o:
// over chunks of observations that the shapes fix (each worth about 1e5
// floating-point operations, at most 256 chunks), one partial sum each,
// added in the order of the chunks.
void ExactBlock::add_residual_side(const double* precision, int side,
                                   double* sum,
                                   const InterruptCheck& check_interrupt) const {
  const std::size_t a = a_;
  const std::size_t b = b_;
  const std::size_t p = a * b;
  const bool rows = side == 0;
  const std::size_t s = rows ? a : b;
  const std::size_t o = rows ? b : a;
  const std::size_t chunk =
      std::max(std::max<std::size_t>(1, 100000 / (2 * p * (s + o))),
               (n_ + 255) / 256);
  const double* G = precision;
  const ObservationMeans mean = means();
  const std::size_t chunks = (n_ + chunk - 1) / chunk;
  std::vector<double> partial(chunks * s * s, 0.0);
  const double chunk_cost = 2.0 * static_cast<double>(chunk) *
                            static_cast<double>(p) * static_cast<double>(s + o);
  const std::size_t chunks_between_checks = static_cast<std::size_t>(
      std::max(1.0, work_between_interrupt_checks / chunk_cost));
  bool stop = false;
  std::exception_ptr failure;
  const bool parallel =
      threads_ > 1 && chunk_cost * static_cast<double>(chunks) > work_worth_threads;
#pragma omp parallel num_threads(threads_) if (parallel)
  {
    std::vector<double> deviation(p), product(p);
    std::size_t done = 0;
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < chunks; ++c) {
      bool stopping;
#pragma omp atomic read
      stopping = stop;
      if (stopping) continue;
      double* part = partial.data() + c * s * s;
      for (std::size_t i = c * chunk; i < std::min(n_, (c + 1) * chunk); ++i) {
        // a weight of zero drops the observation whatever its values
        if (weights_[i] == 0) continue;
        const double weight = weights_[i] * mixing_[i];
        for (std::size_t col = 0, k = 0; col < b; ++col) {
          for (std::size_t r = 0; r < a; ++r, ++k) {
            const std::size_t u = rows ? r : col;
            const std::size_t v = rows ? col : r;
            deviation[u + v * s] = completed_[i + k * n_] - mean.at(i, k);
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
        // part += w (D G) D'
        for (std::size_t u = 0; u < s; ++u) {
          for (std::size_t t = 0; t < o; ++t) {
            add_scaled(part + u * s, product.data() + t * s,
                       weight * deviation[u + t * s], s);
          }
        }
      }
      if (thread_index() == 0 && ++done % chunks_between_checks == 0) {
        try {
          check_interrupt();
        } catch (...) {
          failure = std::current_exception();
#pragma omp atomic write
          stop = true;
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t t = 0; t < s * s; ++t) sum[t] += partial[t + c * s * s];
  }
}

// sum_g w_g sum_{k,j} C_g(k,j) G(other_k, other_j) e_{side_k} e_{side_j}'
void ExactBlock::add_covariance_side(const double* precision, int side,
                                     double* sum) const {
  const bool rows = side == 0;
  const std::size_t s = rows ? a_ : b_;
  const std::size_t o = rows ? b_ : a_;
  const double* G = precision;
  const std::size_t d = dense_positions_.size();
  auto side_of = [this, rows](std::size_t k) { return rows ? k % a_ : k / a_; };
  auto other_of = [this, rows](std::size_t k) { return rows ? k / a_ : k % a_; };
  for (std::size_t j = 0; j < d; ++j) {
    const std::size_t kj = dense_positions_[j];
    const double* g_col = G + other_of(kj) * o;
    double* sum_col = sum + side_of(kj) * s;
    const double* column = dense_sum_.data() + j * d;
    for (std::size_t t = 0; t < d; ++t) {
      const std::size_t kt = dense_positions_[t];
      sum_col[side_of(kt)] += column[t] * g_col[other_of(kt)];
    }
  }
  for (const RectangleTerm& term : rectangle_terms_) {
    const MissingPattern& pattern = *term.pattern;
    if (term.weight == 0) continue;
    // the other side's inverse contracted with G, times this side's inverse
    const std::vector<std::size_t>& mine = rows ? pattern.rows : pattern.cols;
    const std::vector<std::size_t>& other = rows ? pattern.cols : pattern.rows;
    const std::vector<double>& mine_inverse =
        rows ? term.row_inverse : term.col_inverse;
    const std::vector<double>& other_inverse =
        rows ? term.col_inverse : term.row_inverse;
    double contraction = 0;
    for (std::size_t v = 0; v < other.size(); ++v) {
      for (std::size_t u = 0; u < other.size(); ++u) {
        contraction += other_inverse[u + v * other.size()] *
                       G[other[u] + other[v] * o];
      }
    }
    const double factor = term.weight * contraction;
    for (std::size_t v = 0; v < mine.size(); ++v) {
      for (std::size_t u = 0; u < mine.size(); ++u) {
        sum[mine[u] + mine[v] * s] += factor * mine_inverse[u + v * mine.size()];
      }
    }
  }
}

void ExactBlock::second_moment(double* moment) const {
  const std::size_t p = a_ * b_;
  const ObservationMeans mean = means();
  // the residuals, and the same times w_i u_i; a weight of zero drops the
  // observation whatever its values
  std::vector<double> residual(n_ * p, 0.0), weighted(n_ * p, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = 0; i < n_; ++i) {
      if (weights_[i] == 0) continue;
      residual[i + k * n_] = completed_[i + k * n_] - mean.at(i, k);
      weighted[i + k * n_] =
          weights_[i] * mixing_[i] * residual[i + k * n_];
    }
  }
  for (std::size_t l = 0; l < p; ++l) {
    const double* w = weighted.data() + l * n_;
    for (std::size_t k = 0; k <= l; ++k) {
      const double* r = residual.data() + k * n_;
      double sum = 0;
      for (std::size_t i = 0; i < n_; ++i) sum += r[i] * w[i];
      moment[k + l * p] = moment[l + k * p] = sum;
    }
  }
  const std::size_t d = dense_positions_.size();
  for (std::size_t t = 0; t < d; ++t) {
    for (std::size_t s = 0; s < d; ++s) {
      moment[dense_positions_[s] + dense_positions_[t] * p] +=
          dense_sum_[s + t * d];
    }
  }
  // w_g c kron(col_inverse, row_inverse) on the rectangle's entries
  for (const RectangleTerm& term : rectangle_terms_) {
    const MissingPattern& pattern = *term.pattern;
    if (term.weight == 0) continue;
    const std::vector<std::size_t>& rows = pattern.rows;
    const std::vector<std::size_t>& cols = pattern.cols;
    for (std::size_t v2 = 0; v2 < cols.size(); ++v2) {
      for (std::size_t u2 = 0; u2 < rows.size(); ++u2) {
        const std::size_t column = rows[u2] + cols[v2] * a_;
        for (std::size_t v1 = 0; v1 < cols.size(); ++v1) {
          const double col_term =
              term.weight * term.col_inverse[v1 + v2 * cols.size()];
          for (std::size_t u1 = 0; u1 < rows.size(); ++u1) {
            moment[rows[u1] + cols[v1] * a_ + column * p] +=
                col_term * term.row_inverse[u1 + u2 * rows.size()];
          }
        }
      }
    }
  }
}

void ExactBlock::conditional_sd(const double* spread, double* sd) const {
  const std::size_t p = a_ * b_;
  std::fill(sd, sd + n_ * p, 0.0);
  for (std::size_t g = 0; g < patterns_.size(); ++g) {
    const MissingPattern& pattern = patterns_[g];
    const std::size_t m = pattern.missing.size();
    const double* variances = variances_.data() + variance_at_[g];
    for (std::size_t i : pattern.members) {
      const double factor = conditional_variance_factor(p - m, distance_[i], t_df_);
      for (std::size_t t = 0; t < m; ++t) {
        const std::size_t k = pattern.missing[t];
        sd[i + k * n_] = std::sqrt(variances[t] * factor) * spread[k];
      }
    }
  }
}
