// A block of observations that a fit keeps in memory from its first E-step to
// its last, with the moments of the latest E-step: each E-step writes over the
// storage of the one before instead of asking for fresh memory, whose first
// touch costs about as much as the arithmetic on large missing blocks. The
// side statistics and moments are those of an E-step, so they are read only
// after the first.
#ifndef TULVANE_EXACT_BLOCK_H
#define TULVANE_EXACT_BLOCK_H

#include <cstddef>
#include <memory>
#include <vector>

#include "exact_moments.h"

class ExactBlock {
 public:
  // `rows` is the block's n x (a * b) data, `weights` its n weights; both
  // are copied.
  ExactBlock(const double* rows, const double* weights, std::size_t n,
             std::size_t a, std::size_t b);

  // The exact E-step under `model`. Returns the weighted log-likelihood and
  // writes the weighted sum of the completed rows (a * b values) and the row
  // statistic about model.mean under model.col_precision (a x a; see
  // side_statistic()).
  double e_step(const MatrixNormalModel& model, double* total,
                double* row_statistic, const InterruptCheck& check_interrupt);

  // The statistic of one side (0 rows, 1 columns) from the latest E-step's
  // moments, about `center` under the other side's `precision`.
  void side(const double* center, const double* precision, int side,
            double* statistic, const InterruptCheck& check_interrupt) const;

  Observations observations() const {
    return Observations{rows_.data(), n_, a_ * b_};
  }
  std::size_t rows_per_observation() const { return a_; }
  const std::vector<std::size_t>& missing_counts() const {
    return missing_counts_;
  }
  const double* completed() const { return completed_.data(); }
  const double* loglik() const { return loglik_.data(); }
  const std::vector<double*>& conditional_covs() const {
    return covariance_at_;
  }

 private:
  SideStatisticRequest side_request(const double* center,
                                    const double* precision, int side) const;

  std::size_t n_, a_, b_;
  std::vector<double> rows_, weights_;
  std::vector<std::size_t> missing_counts_;
  std::vector<double> completed_, loglik_;
  // Left unwritten until the first E-step writes it: filling gigabytes of
  // fresh memory here would take seconds that no interrupt could stop,
  // whereas the E-step touches it observation by observation.
  std::unique_ptr<double[]> covariances_;
  std::vector<double*> covariance_at_;
};

#endif
