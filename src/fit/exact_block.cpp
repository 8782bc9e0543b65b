#include "exact_block.h"

ExactBlock::ExactBlock(const double* rows, const double* weights,
                       std::size_t n, std::size_t a, std::size_t b)
    : n_(n), a_(a), b_(b), rows_(rows, rows + n * a * b),
      weights_(weights, weights + n),
      missing_counts_(count_missing(Observations{rows_.data(), n, a * b})),
      completed_(n * a * b), loglik_(n), covariance_at_(n) {
  std::size_t storage = 0;
  for (std::size_t m : missing_counts_) storage += m * m;
  covariances_.reset(new double[storage]);
  double* next = covariances_.get();
  for (std::size_t i = 0; i < n; ++i) {
    covariance_at_[i] = next;
    next += missing_counts_[i] * missing_counts_[i];
  }
}

double ExactBlock::e_step(const MatrixNormalModel& model, double* total,
                          double* row_statistic,
                          const InterruptCheck& check_interrupt) {
  const std::size_t p = a_ * b_;
  const ExactMoments moments(model);
  moments.run(Observations{rows_.data(), n_, p}, missing_counts_,
              ExactMomentsOutput{completed_.data(), covariance_at_,
                                 loglik_.data()},
              check_interrupt);
  double loglik = 0;
  for (std::size_t i = 0; i < n_; ++i) loglik += weights_[i] * loglik_[i];
  for (std::size_t k = 0; k < p; ++k) {
    const double* column = completed_.data() + k * n_;
    double sum = 0;
    for (std::size_t i = 0; i < n_; ++i) sum += weights_[i] * column[i];
    total[k] = sum;
  }
  side(model.mean, model.col_precision, 0, row_statistic, check_interrupt);
  return loglik;
}

void ExactBlock::side(const double* center, const double* precision,
                      int side, double* statistic,
                      const InterruptCheck& check_interrupt) const {
  side_statistic(side_request(center, precision, side), statistic,
                 check_interrupt);
}

SideStatisticRequest ExactBlock::side_request(const double* center,
                                              const double* precision,
                                              int side) const {
  const std::size_t p = a_ * b_;
  return SideStatisticRequest{
      a_,
      b_,
      Observations{completed_.data(), n_, p},
      Observations{rows_.data(), n_, p},
      center,
      precision,
      std::vector<const double*>(covariance_at_.begin(), covariance_at_.end()),
      weights_.data(),
      side};
}
