#include "exact_block.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "entry_units.h"
#include "memory_check.h"
#include "side_algebra.h"
#include "common/sweep_kernels.h"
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

// The same for the n x p observations, standardised on the way.
LargeVector<double> standardised_rows(const double* rows, std::size_t n,
                                      std::size_t p,
                                      const std::vector<std::size_t>& order,
                                      const double* location,
                                      const double* spread) {
  LargeVector<double> values(n * p);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      values[j + k * n] =
          standardised(rows[order[j] + k * n], location[k], spread[k]);
    }
  }
  return values;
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

// Whether `count` observations of one pattern cost less through fixed
// moments of their observed entries than visited: keeping the moments costs
// (p + K + 1)^2 / 2 multiply-adds per observation once and up to p^2
// doubles, then about (K + 2) p^2 per EM step; visiting them costs about
// 3 p (a + b) per observation and EM step (the E-step's product with the
// precision and two side passes). They are kept where that costs at most
// the passes of a few EM steps and no more memory than the observations
// themselves (e_step_work() in R/cluster.R counts on the same rule for the
// complete ones).
bool moments_pay(std::size_t count, std::size_t a, std::size_t b) {
  const std::size_t p = a * b;
  return count >= p && p <= 8 * (a + b);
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

// The upper triangle of a d x d matrix from its lower one.
void mirror_lower(double* matrix, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < j; ++i) matrix[i + j * d] = matrix[j + i * d];
  }
}

}  // namespace

ExactBlock::ExactBlock(const double* rows, const double* location,
                       const double* spread, const double* weights,
                       const double* covariates, std::size_t n,
                       std::size_t covariate_count, std::size_t a,
                       std::size_t b, const PatternGrouping& grouping,
                       int threads, const InterruptCheck& check_interrupt)
    : n_(n), covariate_count_(covariate_count), a_(a), b_(b), threads_(threads),
      patterns_(missing_patterns(Observations{rows, n, a * b}, a, grouping)),
      complete_patterns_(take_complete(patterns_)),
      order_(store_by_pattern(patterns_, complete_patterns_)),
      rows_(standardised_rows(rows, n, a * b, order_, location, spread)),
      weights_(gathered(weights, n, 1, order_)),
      covariates_(gathered(covariates, n, covariate_count, order_)),
      every_(n),
      intercept_only_(covariate_count == 1 &&
                      std::all_of(covariates_.begin(), covariates_.end(),
                                  [](double z) { return z == 1; })),
      coefficients_(covariate_count * a * b),
      // written by each E-step where it visits: pages of observations that
      // it meets through their moments are never touched
      completed_(new double[n * a * b]),
      loglik_(n), mixing_(n), distance_(n), log_det_(n),
      dense_index_(a * b, not_dense) {
  const std::size_t p = a * b;
  prefer_huge_pages(completed_.get(), n * p * sizeof(double));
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
  keep_fixed_moments(check_interrupt);
}

void ExactBlock::keep_fixed_moments(const InterruptCheck& check_interrupt) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  std::vector<std::size_t> visited;
  for (std::size_t g = 0; g < patterns_.size(); ++g) {
    const MissingPattern& pattern = patterns_[g];
    const std::vector<std::size_t>& members = pattern.members;
    if (!moments_pay(members.size() - 1, a_, b_)) {
      visited.insert(visited.end(), members.begin(), members.end());
      continue;
    }
    visited.push_back(members.front());
    std::vector<std::size_t> observed;
    for (std::size_t k = 0, t = 0; k < p; ++k) {
      if (t < pattern.missing.size() && pattern.missing[t] == k) {
        ++t;
      } else {
        observed.push_back(k);
      }
    }
    pattern_moments_.push_back(PatternMoments{
        g,
        fixed_moments({members.begin() + 1, members.end()},
                      std::move(observed), check_interrupt),
        {},
        {members.front()}});
  }
  const std::vector<std::size_t> complete = members_of(complete_patterns_);
  complete_by_moments_ = moments_pay(complete.size(), a_, b_);
  if (complete_by_moments_) {
    std::vector<std::size_t> every_position(p);
    std::iota(every_position.begin(), every_position.end(), 0);
    complete_ =
        fixed_moments(complete, std::move(every_position), check_interrupt);
  } else {
    visited.insert(visited.end(), complete.begin(), complete.end());
  }
  std::sort(visited.begin(), visited.end());
  visited_by_moments_ = std::move(visited);
  if (!complete_by_moments_ && pattern_moments_.empty()) return;
  fixed_moment_.resize(p * p);
  fixed_gram_.assign(K * K, 0.0);
  if (complete_by_moments_) fixed_gram_ = complete_.gram;
  for (const PatternMoments& moments : pattern_moments_) {
    for (std::size_t t = 0; t < K * K; ++t) {
      fixed_gram_[t] += moments.fixed.gram[t];
    }
  }
}

ExactBlock::FixedMoments ExactBlock::fixed_moments(
    const std::vector<std::size_t>& members,
    std::vector<std::size_t> positions,
    const InterruptCheck& check_interrupt) const {
  const std::size_t K = covariate_count_;
  const std::size_t o = positions.size();
  FixedMoments moments;
  moments.positions = std::move(positions);
  const std::size_t* position = moments.positions.data();
  moments.mean.assign(o, 0.0);
  moments.covariate_mean.assign(K, 0.0);
  double weight = 0;
  for (std::size_t i : members) {
    const double w = weights_[i];
    if (w == 0) continue;
    weight += w;
    for (std::size_t k = 0; k < o; ++k) {
      moments.mean[k] += w * rows_[i + position[k] * n_];
    }
    for (std::size_t j = 0; j < K; ++j) {
      moments.covariate_mean[j] += w * covariates_[i + j * n_];
    }
  }
  if (weight > 0) {
    for (double& value : moments.mean) value /= weight;
    for (double& value : moments.covariate_mean) value /= weight;
  }
  const double* xbar = moments.mean.data();
  const double* zbar = moments.covariate_mean.data();
  const WeightedProducts products{K + 1, o, true};
  std::vector<double> sum(products.size(), 0.0);
  sum_by_chunks(
      members, products.size(), K + 1 + o, products.cost(), threads_,
      [&](std::size_t i, double* part, double* scratch) {
        if (weights_[i] == 0) return;
        double* v = scratch;
        double* y = scratch + K + 1;
        v[0] = 1;
        for (std::size_t j = 0; j < K; ++j) {
          v[1 + j] = covariates_[i + j * n_] - zbar[j];
        }
        for (std::size_t k = 0; k < o; ++k) {
          y[k] = rows_[i + position[k] * n_] - xbar[k];
        }
        products.add(v, y, weights_[i], part);
      },
      sum.data(), check_interrupt);
  const std::size_t K1 = K + 1;
  moments.vy.assign(products.cross(sum.data()),
                    products.cross(sum.data()) + K1 * o);
  moments.vv.assign(products.gram(sum.data()),
                    products.gram(sum.data()) + K1 * K1);
  moments.yy.assign(o * o, 0.0);
  add_symmetric(products.lower_moment(sum.data()), o, moments.yy.data());
  // sum w z z' with z = J v, J = [zbar, I_K]
  const double* vv = moments.vv.data();
  auto jv = [&](std::size_t j, std::size_t m) {
    return zbar[j] * vv[m * K1] + vv[1 + j + m * K1];
  };
  moments.gram.resize(K * K);
  for (std::size_t l = 0; l < K; ++l) {
    for (std::size_t j = 0; j <= l; ++j) {
      moments.gram[j + l * K] = moments.gram[l + j * K] =
          jv(j, 0) * zbar[l] + jv(j, 1 + l);
    }
  }
  return moments;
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
  visited_every_ = fixed_moment_.empty() || !std::isinf(t_df_) ||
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
  sums.loglik = 0;
  std::fill(sums.cross, sums.cross + K * p, 0.0);
  std::fill(sums.gram, sums.gram + K * K, 0.0);
  if (sums.moment != nullptr) std::fill(sums.moment, sums.moment + p * p, 0.0);
  std::fill(fixed_moment_.begin(), fixed_moment_.end(), 0.0);
  std::fill(dense_sum_.begin(), dense_sum_.end(), 0.0);
  const ExactPass pass(model);
  // until this E-step ends, the completion is not whole
  has_e_step_ = false;
  const ObservationResults results{completed_.get(), distance_.data(),
                                   log_det_.data(), loglik_.data()};
  {
    // While the pass runs, a pattern met through its moments shows it only
    // its first observation, whose log|Sigma_OO| the pattern's sums take;
    // the others come back however the pass ends.
    struct ShownMembers {
      ExactBlock* block;
      bool shown;
      void exchange() {
        for (PatternMoments& moments : block->pattern_moments_) {
          block->patterns_[moments.pattern].members.swap(moments.shown);
        }
      }
      ~ShownMembers() {
        if (shown) exchange();
      }
    } shown{this, !visited_every_};
    if (shown.shown) shown.exchange();
    pass.run(observations(), means(), patterns_, results,
             !dense_positions_.empty(),
             [&](const std::vector<PatternCovariance>& batch, int threads) {
               if (!visited_every_) add_pattern_sums(batch, model, sums);
               add_covariance(batch, threads);
             },
             check_interrupt, threads_, pass_storage_);
  }
  mirror_lower(dense_sum_.data(), dense_positions_.size());
  if (visited_every_ || !complete_by_moments_) {
    pass.run(observations(), means(), complete_patterns_, results, false,
             [](const std::vector<PatternCovariance>&, int) {},
             check_interrupt, threads_, pass_storage_);
  }
  if (std::isinf(t_df_)) {
    // the normal model's weights, without a pass over the patterns
    std::fill(mixing_.begin(), mixing_.end(), 1.0);
  } else {
    for (const std::vector<MissingPattern>* group :
         {&patterns_, &complete_patterns_}) {
      for (const MissingPattern& pattern : *group) {
        const std::size_t observed = p - pattern.missing.size();
        for (std::size_t i : pattern.members) {
          mixing_[i] = mixing_weight(observed, distance_[i], t_df_);
        }
      }
    }
  }
  for (std::size_t i : members) {
    if (weights_[i] != 0) sums.loglik += weights_[i] * loglik_[i];
  }
  add_visited_sums(sums, check_interrupt);
  if (!visited_every_) {
    add_fixed_sums(model, pass.log_det_precision(), sums);
  }
  if (sums.moment != nullptr) add_covariance_moment(sums.moment);
  if (sums.mahalanobis != nullptr) {
    for (std::size_t j = 0; j < n_; ++j) {
      sums.mahalanobis[order_[j]] = distance_[j];
      sums.log_det[order_[j]] = log_det_[j];
    }
  }
  has_e_step_ = true;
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

// With C = [e'; B_O] ((K + 1) x o), e = B_O' zbar - xbar, the residual at
// the positions O is r_i = y_i - C' v_i, so that
//   R = sum w_i v_i r_i' = VY - VV C,
//   T = sum w_i r_i r_i' = YY - C' F - F' C with F = VY - VV C / 2
//     = (VY + R) / 2.
void ExactBlock::residual_moments(const FixedMoments& moments,
                                  std::vector<double>& R,
                                  std::vector<double>& T) const {
  const std::size_t K = covariate_count_;
  const std::size_t K1 = K + 1;
  const std::size_t o = moments.positions.size();
  const double* B = coefficients_.data();
  const double* zbar = moments.covariate_mean.data();
  const double* vv = moments.vv.data();
  std::vector<double> C(K1 * o);
  for (std::size_t t = 0; t < o; ++t) {
    const double* b = B + moments.positions[t] * K;
    double e = -moments.mean[t];
    for (std::size_t j = 0; j < K; ++j) {
      e += b[j] * zbar[j];
      C[1 + j + t * K1] = b[j];
    }
    C[t * K1] = e;
  }
  R = moments.vy;
  for (std::size_t t = 0; t < o; ++t) {
    for (std::size_t m = 0; m < K1; ++m) {
      for (std::size_t l = 0; l < K1; ++l) {
        R[l + t * K1] -= vv[l + m * K1] * C[m + t * K1];
      }
    }
  }
  std::vector<double> F(K1 * o);
  for (std::size_t t = 0; t < K1 * o; ++t) F[t] = (moments.vy[t] + R[t]) / 2;
  T.resize(o * o);
  for (std::size_t l = 0; l < o; ++l) {
    for (std::size_t k = l; k < o; ++k) {
      T[k + l * o] = T[l + k * o] =
          moments.yy[k + l * o] -
          dot(C.data() + k * K1, F.data() + l * K1, K1) -
          dot(F.data() + k * K1, C.data() + l * K1, K1);
    }
  }
}

std::vector<double> ExactBlock::add_fixed_cross(const FixedMoments& moments,
                                                const std::vector<double>& R,
                                                double* cross) const {
  const std::size_t K = covariate_count_;
  const std::size_t K1 = K + 1;
  const std::size_t o = moments.positions.size();
  const double* zbar = moments.covariate_mean.data();
  std::vector<double> JR(K * o);
  for (std::size_t t = 0; t < o; ++t) {
    for (std::size_t j = 0; j < K; ++j) {
      JR[j + t * K] = zbar[j] * R[t * K1] + R[1 + j + t * K1];
      cross[j + moments.positions[t] * K] += JR[j + t * K];
    }
  }
  return JR;
}

// A pattern's completed residuals are r = L r_O with L = [I; -H] on (O, M),
// so that its second moment is L T L' and its cross J R L'.
void ExactBlock::add_pattern_sums(const std::vector<PatternCovariance>& batch,
                                  const MatrixNormalModel& model,
                                  EStepSums& sums) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  const std::size_t a = a_;
  const std::size_t b = b_;
  std::vector<double> C, R, T, HT;
  for (const PatternCovariance& covariance : batch) {
    const std::size_t g = &covariance.pattern - patterns_.data();
    const auto found = std::lower_bound(
        pattern_moments_.begin(), pattern_moments_.end(), g,
        [](const PatternMoments& moments, std::size_t pattern) {
          return moments.pattern < pattern;
        });
    if (found == pattern_moments_.end() || found->pattern != g) continue;
    PatternMoments& moments = *found;
    const std::vector<std::size_t>& M = covariance.pattern.missing;
    const std::vector<std::size_t>& O = moments.fixed.positions;
    const std::size_t m = M.size();
    const std::size_t o = O.size();
    C.resize(m * m);
    for (std::size_t v = 0; v < m; ++v) {
      for (std::size_t u = 0; u < m; ++u) C[u + v * m] = covariance.at(u, v);
    }
    // H = C Lambda_MO, Lambda(k, l) = c P(r_k, r_l) Q(c_k, c_l)
    std::vector<double>& H = moments.gain;
    H.assign(m * o, 0.0);
    for (std::size_t t = 0; t < o; ++t) {
      for (std::size_t v = 0; v < m; ++v) {
        const double precision =
            model.precision_multiplier *
            model.row_precision[M[v] % a + (O[t] % a) * a] *
            model.col_precision[M[v] / a + (O[t] / a) * b];
        add_scaled(H.data() + t * m, C.data() + v * m, precision, m);
      }
    }
    residual_moments(moments.fixed, R, T);
    const std::vector<double> JR = add_fixed_cross(moments.fixed, R, sums.cross);
    for (std::size_t u = 0; u < m; ++u) {
      for (std::size_t j = 0; j < K; ++j) {
        double value = 0;
        for (std::size_t t = 0; t < o; ++t) value += JR[j + t * K] * H[u + t * m];
        sums.cross[j + M[u] * K] -= value;
      }
    }
    HT.assign(m * o, 0.0);
    for (std::size_t t = 0; t < o; ++t) {
      for (std::size_t s = 0; s < o; ++s) {
        add_scaled(HT.data() + t * m, H.data() + s * m, T[s + t * o], m);
      }
    }
    double* S = fixed_moment_.data();
    for (std::size_t t = 0; t < o; ++t) {
      for (std::size_t s = 0; s < o; ++s) S[O[s] + O[t] * p] += T[s + t * o];
      for (std::size_t u = 0; u < m; ++u) {
        S[M[u] + O[t] * p] -= HT[u + t * m];
        S[O[t] + M[u] * p] -= HT[u + t * m];
      }
    }
    for (std::size_t v = 0; v < m; ++v) {
      for (std::size_t u = v; u < m; ++u) {
        double value = 0;
        for (std::size_t t = 0; t < o; ++t) value += HT[u + t * m] * H[v + t * m];
        S[M[u] + M[v] * p] += value;
        if (u != v) S[M[v] + M[u] * p] += value;
      }
    }
    sums.loglik += moments.fixed.vv[0] *
                   observed_log_density(
                       o, 0, log_det_[covariance.pattern.members.front()],
                       model.t_df);
  }
}

// The log-likelihood of observations met through fixed moments, W_g times
// the log-density of a distance of 0 for each set, less
// sum_i r_i' Lambda r_i / 2 = tr(Lambda S) / 2 with S their second moment.
void ExactBlock::add_fixed_sums(const MatrixNormalModel& model,
                                double log_det, EStepSums& sums) {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  if (complete_by_moments_) {
    std::vector<double> R, T;
    residual_moments(complete_, R, T);
    for (std::size_t t = 0; t < p * p; ++t) fixed_moment_[t] += T[t];
    add_fixed_cross(complete_, R, sums.cross);
    sums.loglik += complete_.vv[0] *
                   observed_log_density(p, 0, -log_det, model.t_df);
  }
  for (std::size_t t = 0; t < K * K; ++t) sums.gram[t] += fixed_gram_[t];
  // tr(Lambda S) = c sum_{r, r'} P[r, r'] rows(Q)[r, r']
  std::vector<double> rows(a_ * a_, 0.0);
  add_contraction(fixed_moment_.data(), a_, b_, model.col_precision, 0,
                  rows.data());
  sums.loglik -= model.precision_multiplier *
                 dot(model.row_precision, rows.data(), a_ * a_) / 2;
  if (sums.moment != nullptr) {
    for (std::size_t t = 0; t < p * p; ++t) sums.moment[t] += fixed_moment_[t];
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
    add_contraction(fixed_moment_.data(), a_, b_, precision, side,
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

void ExactBlock::completed(const double* data, const double* location,
                           const double* spread, ResultLayout layout,
                           double* out) const {
  const std::size_t p = a_ * b_;
  const std::size_t K = covariate_count_;
  if (!has_e_step_) {
    throw std::logic_error("The block has no whole E-step to complete it with.");
  }
  // the missing entry k of the caller's observation i from its standardised
  // conditional mean
  auto write = [&](std::size_t i, std::size_t k, double value) {
    out[layout.at(i, k)] = in_data_units(value, location[k], spread[k]);
  };
  // the data as they are, then every missing entry: those of the
  // observations that the latest E-step visited from its completion
  for (std::size_t j = 0; j < n_; ++j) {
    for (std::size_t k = 0; k < p; ++k) {
      out[layout.at(order_[j], k)] = data[order_[j] + k * n_];
    }
  }
  for (std::size_t j : visited()) {
    for (std::size_t k = 0; k < p; ++k) {
      if (is_missing(data[order_[j] + k * n_])) {
        write(order_[j], k, completed_[j + k * n_]);
      }
    }
  }
  if (visited_every_) return;
  // the observations that the latest E-step met through their pattern's
  // moments: xhat_M = m_M - H (x_O - m_O)
  std::vector<double> mean(p), residual;
  for (const PatternMoments& moments : pattern_moments_) {
    const std::vector<std::size_t>& members = patterns_[moments.pattern].members;
    const std::vector<std::size_t>& M = patterns_[moments.pattern].missing;
    const std::vector<std::size_t>& O = moments.fixed.positions;
    const std::size_t m = M.size();
    residual.resize(O.size());
    for (auto i = members.begin() + 1; i != members.end(); ++i) {
      for (std::size_t k = 0; k < p; ++k) {
        mean[k] = 0;
        for (std::size_t j = 0; j < K; ++j) {
          mean[k] += covariates_[*i + j * n_] * coefficients_[j + k * K];
        }
      }
      for (std::size_t t = 0; t < O.size(); ++t) {
        residual[t] = rows_[*i + O[t] * n_] - mean[O[t]];
      }
      for (std::size_t u = 0; u < m; ++u) {
        double shift = 0;
        for (std::size_t t = 0; t < O.size(); ++t) {
          shift += moments.gain[u + t * m] * residual[t];
        }
        write(order_[*i], M[u], mean[M[u]] - shift);
      }
    }
  }
}

void ExactBlock::conditional_sd(const double* spread, ResultLayout layout,
                                double* sd) const {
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
        sd[layout.at(order_[i], k)] = std::sqrt(variances[t] * factor) * spread[k];
      }
    }
  }
}
