// The moments engine: the expectation step of the matrix-normal model with
// missing entries, for one request. It knows nothing of R.
#ifndef TULVANE_MOMENTS_ENGINE_H
#define TULVANE_MOMENTS_ENGINE_H

#include <RcppArmadillo.h>

#include <vector>

class MpemMoments {
 public:
  // Does the whole computation. `completed_storage` holds n x (nrow * ncol)
  // doubles that become the member `completed`, so that the completed data
  // are written once, straight into the storage the caller returns.
  MpemMoments(const arma::mat& x, arma::uword nrow, arma::uword ncol,
              const arma::mat& mean, const arma::mat& row_precision,
              const arma::mat& col_precision, double precision_multiplier,
              const arma::mat& completed,
              std::vector<arma::mat> conditional_cov,
              const std::vector<arma::uvec>& missing,
              const arma::vec& weights, int sweeps, double blend,
              bool update_moments, double* completed_storage);

  arma::mat completed;
  std::vector<arma::mat> conditional_cov;
  arma::mat row_correction;
  arma::mat col_correction;
  double scale_correction;

  // False unless `cov` is m x m, finite, with every diagonal entry > 1e-10.
  static bool is_valid_covariance(const arma::mat& cov, arma::uword m);

 private:
  struct Request;
  struct Workspace;

  // The covariance each missing entry would have if it were the only one
  // missing, written into workspace.start.
  static void diagonal_start(const Request& request, Workspace& workspace);
  void conditional_mean_sweeps(const Request& request, Workspace& workspace,
                               arma::uword i);
  void conditional_cov_sweeps(const Request& request, Workspace& workspace,
                              arma::uword i);
  void accumulate_corrections(const Request& request,
                              const Workspace& workspace,
                              const arma::mat& cov, double weight);
};

#endif
