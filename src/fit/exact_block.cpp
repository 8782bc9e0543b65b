#include "exact_block.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <numeric>

#include "memory_check.h"
#include "sweep_kernels.h"
#include "threads.h"

namespace {

constexpr std::size_t not_dense = std::numeric_limits<std::size_t>::max();

// Interrupts are looked for every so many floating-point operations.
constexpr double work_between_interrupt_checks = 1e7;

// The most doubles that the partial sums of one pass over chunks of
// observations take: 256 KB, reused from pass to pass rather than fresh
// pages each time.
constexpr std::size_t partial_storage = std::size_t(1) << 15;

// Moves the patterns without missing entries out of `patterns`.
std::vector<MissingPattern> take_complete(
    std::vector<MissingPattern>& patterns) {
  const auto complete = std::stable_partition(
      patterns.begin(), patterns.end(),
      [](const MissingPattern& pattern) { return !pattern.missing.empty(); });
  std::vector<MissingPattern> taken(std::make_move_iterator(complete),
                                    std::make_move_iterator(patterns.end()));
  patterns.erase(complete, patterns.end());
  return taken;
}

// Renumbers the members of `incomplete`, then of `complete`, to consecutive
// positions, pattern by pattern; returns the old number at each position.
std::vector<std::size_t> store_by_pattern(
    std::vector<MissingPattern>& incomplete,
    std::vector<MissingPattern>& complete) {
  std::vector<std::size_t> order;
  for (std::vector<MissingPattern>* group : {&incomplete, &complete}) {
    for (MissingPattern& pattern : *group) {
      for (std::size_t& member : pattern.members) {
        order.push_back(member);
        member = order.size() - 1;
      }
    }
  }
  return order;
}

// The n x columns matrix whose row j is row order[j] of `values`.
std::vector<double> gathered(const double* values, std::size_t n,
                             std::size_t columns,
                             const std::vector<std::size_t>& order) {
  std::vector<double> rows(n * columns);
  for (std::size_t c = 0; c < columns; ++c) {
    for (std::size_t j = 0; j < n; ++j) {
      rows[j + c * n] = values[order[j] + c * n];
    }
  }
  return rows;
}

// The members of `patterns`, ascending.
std::vector<std::size_t> members_of(
    const std::vector<MissingPattern>& patterns) {
  std::vector<std::size_t> members;
  for (const MissingPattern& pattern : patterns) {
    members.insert(members.end(), pattern.members.begin(),
                   pattern.members.end());
  }
  std::sort(members.begin(), members.end());
  return members;
}

// Whether `complete` observations without missing entries cost less through
// their fixed moments than visited: keeping the moments costs
// (p + K + 1)^2 / 2 multiply-adds per observation once and p^2 doubles, then
// about (K + 2) p^2 per EM step; visiting them costs about 3 p (a + b) per
// EM step (the E-step's product with the precision and two side passes).
// They are kept where that costs at most the passes of a few EM steps and
// no more memory than the observations themselves (e_step_work() in
// R/e_step.R counts on the same rule).
bool complete_moments_pay(std::size_t complete, std::size_t a, std::size_t b) {
  const std::size_t p = a * b;
  return complete >= p && p <= 8 * (a + b);
}

// Runs add(i, partial, scratch) for each observation i of `members`, which
// adds its terms to the partial sum (`size` doubles) of its chunk, with
// `scratch_size` doubles of scratch on each thread; then adds the partials to
// `sum` in chunk order. The chunks are fixed by the shapes alone (each worth
// about 1e5 floating-point operations at `cost` per observation, at most 256
// of them, their partials at most partial_storage doubles), so that any
// number of threads gives the same bits. The calling thread looks for
// interrupts.
template <typename Add>
void sum_by_chunks(const std::vector<std::size_t>& members, std::size_t size,
                   std::size_t scratch_size, double cost, int threads,
                   const Add& add, double* sum,
                   const InterruptCheck& check_interrupt) {
  const std::size_t count = members.size();
  if (count == 0) return;
  const std::size_t chunk = std::max(
      {static_cast<std::size_t>(std::max(1.0, 1e5 / cost)), (count + 255) / 256,
       (count * size + partial_storage - 1) / partial_storage});
  const std::size_t chunks = (count + chunk - 1) / chunk;
  std::vector<double> partial(chunks * size, 0.0);
  const double chunk_cost = cost * static_cast<double>(chunk);
  const std::size_t chunks_between_checks = static_cast<std::size_t>(
      std::max(1.0, work_between_interrupt_checks / chunk_cost));
  bool stop = false;
  std::exception_ptr failure;
  const bool parallel = threads > 1 && chunk_cost * static_cast<double>(
                                           chunks) > work_worth_threads;
#pragma omp parallel num_threads(threads) if (parallel)
  {
    std::vector<double> scratch(scratch_size);
    std::size_t done = 0;
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < chunks; ++c) {
      bool stopping;
#pragma omp atomic read
      stopping = stop;
      if (stopping) continue;
      double* part = partial.data() + c * size;
      for (std::size_t j = c * chunk; j < std::min(count, (c + 1) * chunk);
           ++j) {
        add(members[j], part, scratch.data());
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
    for (std::size_t t = 0; t < size; ++t) sum[t] += partial[t + c * size];
  }
}

// The layout of the sums over observations of s_i z_i r_i' (K x p),
// s_i z_i z_i' (K x K) and, with `moment`, the lower triangle of s_i r_i r_i'
// (p x p), one after the other.
struct WeightedProducts {
  std::size_t K, p;
  bool moment;

  std::size_t size() const { return K * p + K * K + (moment ? p * p : 0); }
  // floating-point operations per observation
  double cost() const {
    return 2.0 * static_cast<double>(K * (p + K) + (moment ? p * p / 2 : 0));
  }
  double* cross(double* sum) const { return sum; }
  double* gram(double* sum) const { return sum + K * p; }
  double* lower_moment(double* sum) const { return sum + K * p + K * K; }

  void add(const double* z, const double* r, double s, double* sum) const {
    double* cross_sum = cross(sum);
    for (std::size_t k = 0; k < p; ++k) {
      const double sr = s * r[k];
      for (std::size_t j = 0; j < K; ++j) cross_sum[j + k * K] += z[j] * sr;
    }
    double* gram_sum = gram(sum);
    for (std::size_t l = 0; l < K; ++l) {
      const double sz = s * z[l];
      for (std::size_t j = 0; j < K; ++j) gram_sum[j + l * K] += z[j] * sz;
    }
    if (!moment) return;
    double* moment_sum = lower_moment(sum);
    for (std::size_t l = 0; l < p; ++l) {
      add_scaled(moment_sum + l + l * p, r + l, s * r[l], p - l);
    }
  }
};

// Adds the symmetric p x p matrix whose lower triangle is `lower` to `full`.
void add_symmetric(const double* lower, std::size_t p, double* full) {
  for (std::size_t l = 0; l < p; ++l) {
    full[l + l * p] += lower[l + l * p];
    for (std::size_t k = l + 1; k < p; ++k) {
      full[k + l * p] += lower[k + l * p];
      full[l + k * p] += lower[k + l * p];
    }
  }
}

// Adds to `sum` the side statistic that the p x p second moment T gives
// under the other side's precision G: for rows (side 0)
// sum_{c, c'} G[c, c'] T[(r, c), (r', c')] (a x a), for columns
// sum_{r, r'} G[r, r'] T[(r, c), (r', c')] (b x b).
void add_contraction(const double* moment, std::size_t a, std::size_t b,
                     const double* G, int side, double* sum) {
  const std::size_t p = a * b;
  for (std::size_t c2 = 0; c2 < b; ++c2) {
    for (std::size_t r2 = 0; r2 < a; ++r2) {
      for (std::size_t c1 = 0; c1 < b; ++c1) {
        const double* column = moment + (r2 + c2 * a) * p + c1 * a;
        if (side == 0) {
          add_scaled(sum + r2 * a, column, G[c1 + c2 * b], a);
        } else {
          sum[c1 + c2 * b] += dot(G + r2 * a, column, a);
        }
      }
    }
  }
}

// The upper triangle of a d x d matrix from its lower one.
void mirror_lower(double* matrix, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < j; ++i) matrix[i + j * d] = matrix[j + i * d];
  }
}

}  // namespace

ExactBlock::ExactBlock(const double* rows, const double* weights,
                       const double* covariates, std::size_t n,
                       std::size_t covariate_count, std::size_t a,
                       std::size_t b, const PatternGrouping& grouping,
                       int threads, const InterruptCheck& check_interrupt)
    : n_(n), covariate_count_(covariate_count), a_(a), b_(b), threads_(threads),
      patterns_(missing_patterns(Observations{rows, n, a * b}, a, grouping)),
      complete_patterns_(take_complete(patterns_)),
      order_(store_by_pattern(patterns_, complete_patterns_)),
      rows_(gathered(rows, n, a * b, order_)),
      weights_(gathered(weights, n, 1, order_)),
      covariates_(gathered(covariates, n, covariate_count, order_)),
      incomplete_(members_of(patterns_)), every_(n),
      intercept_only_(covariate_count == 1 &&
                      std::all_of(covariates_.begin(), covariates_.end(),
                                  [](double z) { return z == 1; })),
      coefficients_(covariate_count * a * b), completed_(rows_),
      loglik_(n), mixing_(n), distance_(n), log_det_(n),
      dense_index_(a * b, not_dense) {
  const std::size_t p = a * b;
  std::iota(every_.begin(), every_.end(), 0);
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
  index_covariance_sums();
  if (complete_moments_pay(n - incomplete_.size(), a, b)) {
    keep_complete_moments(check_interrupt);
  }
}

void ExactBlock::keep_complete_moments(const InterruptCheck& check_interrupt) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  const std::vector<std::size_t> complete = members_of(complete_patterns_);
  complete_mean_.assign(p, 0.0);
  complete_covariate_mean_.assign(K, 0.0);
  double weight = 0;
  for (std::size_t i : complete) {
    const double w = weights_[i];
    if (w == 0) continue;
    weight += w;
    for (std::size_t k = 0; k < p; ++k) {
      complete_mean_[k] += w * rows_[i + k * n_];
    }
    for (std::size_t j = 0; j < K; ++j) {
      complete_covariate_mean_[j] += w * covariates_[i + j * n_];
    }
  }
  if (weight > 0) {
    for (double& value : complete_mean_) value /= weight;
    for (double& value : complete_covariate_mean_) value /= weight;
  }
  const double* xbar = complete_mean_.data();
  const double* zbar = complete_covariate_mean_.data();
  const WeightedProducts products{K + 1, p, true};
  std::vector<double> sum(products.size(), 0.0);
  sum_by_chunks(
      complete, products.size(), K + 1 + p, products.cost(), threads_,
      [&](std::size_t i, double* part, double* scratch) {
        if (weights_[i] == 0) return;
        double* v = scratch;
        double* y = scratch + K + 1;
        v[0] = 1;
        for (std::size_t j = 0; j < K; ++j) {
          v[1 + j] = covariates_[i + j * n_] - zbar[j];
        }
        for (std::size_t k = 0; k < p; ++k) y[k] = rows_[i + k * n_] - xbar[k];
        products.add(v, y, weights_[i], part);
      },
      sum.data(), check_interrupt);
  complete_vy_.assign(products.cross(sum.data()),
                      products.cross(sum.data()) + (K + 1) * p);
  complete_vv_.assign(products.gram(sum.data()),
                      products.gram(sum.data()) + (K + 1) * (K + 1));
  complete_yy_.assign(p * p, 0.0);
  add_symmetric(products.lower_moment(sum.data()), p, complete_yy_.data());
  // sum w z z' with z = J v, J = [zbar, I_K]
  const std::size_t K1 = K + 1;
  const double* vv = complete_vv_.data();
  auto jv = [&](std::size_t j, std::size_t m) {
    return zbar[j] * vv[m * K1] + vv[1 + j + m * K1];
  };
  complete_gram_.resize(K * K);
  for (std::size_t l = 0; l < K; ++l) {
    for (std::size_t j = 0; j <= l; ++j) {
      complete_gram_[j + l * K] = complete_gram_[l + j * K] =
          jv(j, 0) * zbar[l] + jv(j, 1 + l);
    }
  }
  complete_moment_.resize(p * p);
  complete_by_moments_ = true;
}

ObservationMeans ExactBlock::means() const {
  if (intercept_only_) return ObservationMeans{coefficients_.data(), 1};
  return ObservationMeans{mean_rows_.data(), n_};
}

void ExactBlock::e_step(const MatrixNormalModel& model,
                        const double* coefficients, EStepSums& sums,
                        const InterruptCheck& check_interrupt) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  std::copy(coefficients, coefficients + K * p, coefficients_.begin());
  t_df_ = model.t_df;
  visited_every_ = !complete_by_moments_ || !std::isinf(t_df_) ||
                   sums.mahalanobis != nullptr;
  const std::vector<std::size_t>& members = visited();
  if (!intercept_only_) {
    // M = Z B
    for (std::size_t k = 0; k < p; ++k) {
      double* mean = mean_rows_.data() + k * n_;
      for (std::size_t i : members) {
        double value = 0;
        for (std::size_t j = 0; j < K; ++j) {
          value += covariates_[i + j * n_] * coefficients[j + k * K];
        }
        mean[i] = value;
      }
    }
  }
  std::fill(dense_sum_.begin(), dense_sum_.end(), 0.0);
  const ExactPass pass(model);
  const ObservationResults results{completed_.data(), distance_.data(),
                                   log_det_.data(), loglik_.data()};
  pass.run(observations(), means(), patterns_, results,
           !dense_positions_.empty(),
           [this](const std::vector<PatternCovariance>& batch, int threads) {
             add_covariance(batch, threads);
           },
           check_interrupt, threads_, pass_storage_);
  mirror_lower(dense_sum_.data(), dense_positions_.size());
  if (visited_every_) {
    pass.run(observations(), means(), complete_patterns_, results, false,
             [](const std::vector<PatternCovariance>&, int) {},
             check_interrupt, threads_, pass_storage_);
  }
  for (const std::vector<MissingPattern>* group :
       {&patterns_, &complete_patterns_}) {
    for (const MissingPattern& pattern : *group) {
      const std::size_t observed = p - pattern.missing.size();
      for (std::size_t i : pattern.members) {
        mixing_[i] = mixing_weight(observed, distance_[i], t_df_);
      }
    }
  }
  sums.loglik = 0;
  for (std::size_t i : members) {
    if (weights_[i] != 0) sums.loglik += weights_[i] * loglik_[i];
  }
  std::fill(sums.cross, sums.cross + K * p, 0.0);
  std::fill(sums.gram, sums.gram + K * K, 0.0);
  if (sums.moment != nullptr) std::fill(sums.moment, sums.moment + p * p, 0.0);
  add_visited_sums(sums, check_interrupt);
  if (!visited_every_) {
    add_complete_sums(model, pass.log_det_precision(), sums);
  }
  if (sums.moment != nullptr) add_covariance_moment(sums.moment);
  if (sums.mahalanobis != nullptr) {
    for (std::size_t j = 0; j < n_; ++j) {
      sums.mahalanobis[order_[j]] = distance_[j];
      sums.log_det[order_[j]] = log_det_[j];
    }
  }
}

void ExactBlock::add_visited_sums(EStepSums& sums,
                                  const InterruptCheck& check_interrupt) const {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  const ObservationMeans mean = means();
  const WeightedProducts products{K, p, sums.moment != nullptr};
  std::vector<double> sum(products.size(), 0.0);
  sum_by_chunks(
      visited(), products.size(), K + p, products.cost(), threads_,
      [&](std::size_t i, double* part, double* scratch) {
        // a weight of zero drops the observation whatever its values
        if (weights_[i] == 0) return;
        double* z = scratch;
        double* r = scratch + K;
        for (std::size_t j = 0; j < K; ++j) z[j] = covariates_[i + j * n_];
        for (std::size_t k = 0; k < p; ++k) {
          r[k] = completed_[i + k * n_] - mean.at(i, k);
        }
        products.add(z, r, weights_[i] * mixing_[i], part);
      },
      sum.data(), check_interrupt);
  for (std::size_t t = 0; t < K * p; ++t) {
    sums.cross[t] += products.cross(sum.data())[t];
  }
  for (std::size_t t = 0; t < K * K; ++t) {
    sums.gram[t] += products.gram(sum.data())[t];
  }
  if (sums.moment != nullptr) {
    add_symmetric(products.lower_moment(sum.data()), p, sums.moment);
  }
}

// With C = [e'; B] ((K + 1) x p), e = B' zbar - xbar, the residual of a
// complete observation is r_i = y_i - C' v_i, so that
//   sum w_i v_i r_i' = VY - VV C =: R,
//   sum w_i r_i r_i' = YY - C' F - F' C with F = VY - VV C / 2 = (VY + R) / 2,
//   cross = J R, gram = J VV J' (J = [zbar, I_K]),
// and their log-likelihood is W log-density(p, 0) - tr(Lambda T) / 2.
void ExactBlock::add_complete_sums(const MatrixNormalModel& model,
                                   double log_det, EStepSums& sums) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  const std::size_t K1 = K + 1;
  const double* B = coefficients_.data();
  const double* zbar = complete_covariate_mean_.data();
  const double* vv = complete_vv_.data();
  std::vector<double> C(K1 * p);
  for (std::size_t k = 0; k < p; ++k) {
    double e = -complete_mean_[k];
    for (std::size_t j = 0; j < K; ++j) {
      e += B[j + k * K] * zbar[j];
      C[1 + j + k * K1] = B[j + k * K];
    }
    C[k * K1] = e;
  }
  std::vector<double> R(complete_vy_), F(K1 * p);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t m = 0; m < K1; ++m) {
      for (std::size_t l = 0; l < K1; ++l) {
        R[l + k * K1] -= vv[l + m * K1] * C[m + k * K1];
      }
    }
  }
  for (std::size_t t = 0; t < K1 * p; ++t) {
    F[t] = (complete_vy_[t] + R[t]) / 2;
  }
  double* T = complete_moment_.data();
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t k = l; k < p; ++k) {
      T[k + l * p] = T[l + k * p] =
          complete_yy_[k + l * p] - dot(C.data() + k * K1, F.data() + l * K1, K1) -
          dot(F.data() + k * K1, C.data() + l * K1, K1);
    }
  }
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t j = 0; j < K; ++j) {
      sums.cross[j + k * K] += zbar[j] * R[k * K1] + R[1 + j + k * K1];
    }
  }
  for (std::size_t t = 0; t < K * K; ++t) sums.gram[t] += complete_gram_[t];
  // tr(Lambda T) = c sum_{r, r'} P[r, r'] rows(Q)[r, r']
  std::vector<double> rows(a_ * a_, 0.0);
  add_contraction(T, a_, b_, model.col_precision, 0, rows.data());
  const double quadratic = model.precision_multiplier *
                           dot(model.row_precision, rows.data(), a_ * a_);
  sums.loglik += vv[0] * observed_log_density(p, 0, -log_det, model.t_df) -
                 quadratic / 2;
  if (sums.moment != nullptr) {
    for (std::size_t t = 0; t < p * p; ++t) sums.moment[t] += T[t];
  }
}

void ExactBlock::index_covariance_sums() {
  missing_dense_index_.resize(variances_.size());
  for (std::size_t g = 0; g < patterns_.size(); ++g) {
    const MissingPattern& pattern = patterns_[g];
    double weight = 0;
    for (std::size_t i : pattern.members) weight += weights_[i];
    pattern_weight_.push_back(weight);
    if (pattern.rectangle) {
      // sized here, so that the hand-over, on the threads, allocates nothing
      RectangleTerm& term = rectangle_terms_[rectangle_term_of_[g]];
      term.row_inverse.resize(pattern.rows.size() * pattern.rows.size());
      term.col_inverse.resize(pattern.cols.size() * pattern.cols.size());
      continue;
    }
    for (std::size_t t = 0; t < pattern.missing.size(); ++t) {
      missing_dense_index_[variance_at_[g] + t] =
          dense_index_[pattern.missing[t]];
    }
  }
}

// The dense sum is shared out by columns: each thread adds, to its own set
// of columns, the parts of all the batch's patterns in pattern order, so that
// every element receives the same additions in the same order whatever the
// number of threads. Each thread looks through every pattern for its
// columns, which pays only where a pattern brings enough additions (m of
// 11 or more): the batches of small patterns take one set, while the other
// threads keep the patterns' variances and rectangles.
void ExactBlock::add_covariance(const std::vector<PatternCovariance>& batch,
                                int threads) {
  constexpr double additions_worth_a_look = 64;
  double additions = 0;
  double general = 0;
  for (const PatternCovariance& covariance : batch) {
    if (covariance.pattern.rectangle) continue;
    const double m = static_cast<double>(covariance.pattern.missing.size());
    additions += m * (m + 1) / 2;
    general += 1;
  }
  const int sets =
      dense_positions_.empty()
          ? 0
          : (additions >= additions_worth_a_look * general ? threads : 1);
  const std::vector<std::size_t> first = column_sets(batch, sets);
  auto keep_terms = [this](const PatternCovariance& covariance) {
    const MissingPattern& pattern = covariance.pattern;
    const std::size_t g = &pattern - patterns_.data();
    std::copy(covariance.variances,
              covariance.variances + pattern.missing.size(),
              variances_.begin() + variance_at_[g]);
    if (!pattern.rectangle) return;
    RectangleTerm& term = rectangle_terms_[rectangle_term_of_[g]];
    term.weight = pattern_weight_[g] * covariance.multiplier;
    std::copy(covariance.row_inverse,
              covariance.row_inverse + term.row_inverse.size(),
              term.row_inverse.begin());
    std::copy(covariance.col_inverse,
              covariance.col_inverse + term.col_inverse.size(),
              term.col_inverse.begin());
  };
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int set = 0; set < sets; ++set) {
      add_dense_columns(batch, first[set], first[set + 1]);
    }
#pragma omp for schedule(dynamic, 256)
    for (std::size_t h = 0; h < batch.size(); ++h) keep_terms(batch[h]);
  }
}

std::vector<std::size_t> ExactBlock::column_sets(
    const std::vector<PatternCovariance>& batch, int sets) const {
  const std::size_t d = dense_positions_.size();
  std::vector<std::size_t> first(sets + 1, d);
  first[0] = 0;
  if (sets <= 1) return first;
  // column s of a pattern's lower triangle takes m - s additions
  std::vector<double> additions(d, 0.0);
  double total = 0;
  for (const PatternCovariance& covariance : batch) {
    const MissingPattern& pattern = covariance.pattern;
    const std::size_t g = &pattern - patterns_.data();
    if (pattern.rectangle || pattern_weight_[g] == 0) continue;
    const std::size_t m = pattern.missing.size();
    const std::size_t* index = missing_dense_index_.data() + variance_at_[g];
    for (std::size_t s = 0; s < m; ++s) {
      additions[index[s]] += static_cast<double>(m - s);
    }
    total += 0.5 * static_cast<double>(m * (m + 1));
  }
  double running = 0;
  int set = 1;
  for (std::size_t j = 0; j < d && set < sets; ++j) {
    running += additions[j];
    while (set < sets && running >= total * set / sets) first[set++] = j + 1;
  }
  return first;
}

void ExactBlock::add_dense_columns(const std::vector<PatternCovariance>& batch,
                                   std::size_t begin, std::size_t end) {
  const std::size_t d = dense_positions_.size();
  for (const PatternCovariance& covariance : batch) {
    const MissingPattern& pattern = covariance.pattern;
    const std::size_t g = &pattern - patterns_.data();
    const double weight = pattern_weight_[g];
    if (pattern.rectangle || weight == 0) continue;
    const std::size_t m = pattern.missing.size();
    const std::size_t* index = missing_dense_index_.data() + variance_at_[g];
    const std::size_t s_begin = std::lower_bound(index, index + m, begin) - index;
    const std::size_t s_end = std::lower_bound(index + s_begin, index + m, end) - index;
    for (std::size_t s = s_begin; s < s_end; ++s) {
      double* column = dense_sum_.data() + index[s] * d;
      const double* source = covariance.dense + s * m;
      for (std::size_t t = s; t < m; ++t) column[index[t]] += weight * source[t];
    }
  }
}

void ExactBlock::side(const double* precision, int side, double* statistic,
                      const InterruptCheck& check_interrupt) const {
  const std::size_t s = side == 0 ? a_ : b_;
  std::vector<double> sum(s * s, 0.0);
  add_residual_side(precision, side, sum.data(), check_interrupt);
  add_covariance_side(precision, side, sum.data());
  if (!visited_every_) {
    add_contraction(complete_moment_.data(), a_, b_, precision, side,
                    sum.data());
  }
  for (std::size_t v = 0; v < s; ++v) {
    for (std::size_t u = 0; u < s; ++u) {
      statistic[u + v * s] = (sum[u + v * s] + sum[v + u * s]) / 2;
    }
  }
}

// sum_i w_i u_i D_i G D_i' over the visited observations, with D_i = R_i
// (rows) or R_i' (columns), s x o.
void ExactBlock::add_residual_side(const double* precision, int side,
                                   double* sum,
                                   const InterruptCheck& check_interrupt) const {
  const std::size_t a = a_;
  const std::size_t b = b_;
  const std::size_t p = a * b;
  const bool rows = side == 0;
  const std::size_t s = rows ? a : b;
  const std::size_t o = rows ? b : a;
  const double* G = precision;
  const ObservationMeans mean = means();
  sum_by_chunks(
      visited(), s * s, 2 * p, 2.0 * static_cast<double>(p * (s + o)),
      threads_,
      [&](std::size_t i, double* part, double* scratch) {
        // a weight of zero drops the observation whatever its values
        if (weights_[i] == 0) return;
        double* deviation = scratch;
        double* product = scratch + p;
        const double weight = weights_[i] * mixing_[i];
        for (std::size_t col = 0, k = 0; col < b; ++col) {
          for (std::size_t r = 0; r < a; ++r, ++k) {
            const std::size_t u = rows ? r : col;
            const std::size_t v = rows ? col : r;
            deviation[u + v * s] = completed_[i + k * n_] - mean.at(i, k);
          }
        }
        // product = D G
        std::fill(product, product + p, 0.0);
        for (std::size_t v = 0; v < o; ++v) {
          for (std::size_t t = 0; t < o; ++t) {
            add_scaled(product + v * s, deviation + t * s, G[t + v * o], s);
          }
        }
        // part += w (D G) D'
        for (std::size_t u = 0; u < s; ++u) {
          for (std::size_t t = 0; t < o; ++t) {
            add_scaled(part + u * s, product + t * s,
                       weight * deviation[u + t * s], s);
          }
        }
      },
      sum, check_interrupt);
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

// The summed covariances of the general patterns on their positions, and
// w_g c kron(col_inverse, row_inverse) on each rectangle's entries.
void ExactBlock::add_covariance_moment(double* moment) const {
  const std::size_t p = a_ * b_;
  const std::size_t d = dense_positions_.size();
  for (std::size_t t = 0; t < d; ++t) {
    for (std::size_t s = 0; s < d; ++s) {
      moment[dense_positions_[s] + dense_positions_[t] * p] +=
          dense_sum_[s + t * d];
    }
  }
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

void ExactBlock::completed(double* rows) const {
  for (std::size_t k = 0; k < a_ * b_; ++k) {
    for (std::size_t j = 0; j < n_; ++j) {
      rows[order_[j] + k * n_] = completed_[j + k * n_];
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
        sd[order_[i] + k * n_] = std::sqrt(variances[t] * factor) * spread[k];
      }
    }
  }
}
