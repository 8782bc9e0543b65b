// The moments engine: the expectation step of the matrix-normal model with
// missing entries, for one request. It knows nothing of R.
#ifndef TULVANE_MOMENTS_ENGINE_H
#define TULVANE_MOMENTS_ENGINE_H

#include <RcppArmadillo.h>

#include <cfloat>
#include <cmath>
#include <vector>

// NaN and both infinities fail: every comparison with NaN is false.
inline bool is_finite(double value) { return std::abs(value) <= DBL_MAX; }

// The ascending positions of the missing entries of all observations, one
// observation after the other: those of observation i are
// positions[offsets[i]] .. positions[offsets[i + 1] - 1]. One array for all
// observations, so that an observation costs no allocation of its own.
struct MissingEntries {
  std::vector<arma::uword> offsets;
  std::vector<arma::uword> positions;

  arma::uword count(arma::uword i) const { return offsets[i + 1] - offsets[i]; }
  const arma::uword* of(arma::uword i) const {
    return positions.data() + offsets[i];
  }
  // The most missing entries of any one observation.
  arma::uword largest() const;
};

// A caller's matrix read where it lies: rows x cols doubles, column-major;
// no values where its shape alone rules it out.
struct MatrixView {
  const double* values;
  arma::uword rows, cols;
};

// Called between steps of a long computation; it stops the computation by
// throwing, which unwinds the engine, so that whatever it holds is released.
using InterruptPoll = void (*)();

class MpemMoments {
 public:
  // Does the whole computation. The results that go back to the caller
  // whole are written once, straight into the caller's storage:
  // `completed_storage` receives the n x (nrow * ncol) completed data, and
  // `covariance_storage`[i] the m x m conditional covariance of every
  // observation i with m > 0 missing entries. `poll_interrupt` is called
  // every ~1e7 multiply-adds, between observations and between passes.
  MpemMoments(arma::uword nrow, arma::uword ncol, const arma::mat& mean,
              const arma::mat& row_precision, const arma::mat& col_precision,
              double precision_multiplier, const arma::mat& completed,
              const std::vector<MatrixView>& conditional_cov,
              const MissingEntries& missing, const arma::vec& weights,
              int sweeps, double blend, bool update_moments,
              double* completed_storage,
              const std::vector<double*>& covariance_storage,
              InterruptPoll poll_interrupt);

  arma::mat row_correction;
  arma::mat col_correction;
  double scale_correction;

  // False unless `cov` is m x m, finite, with every diagonal entry > 1e-10.
  static bool is_valid_covariance(const MatrixView& cov, arma::uword m);

 private:
  struct Request;
  struct Workspace;
  class InterruptBudget;

  // The covariance each missing entry would have if it were the only one
  // missing, written into workspace.start.
  static void diagonal_start(const Request& request, Workspace& workspace);
  // The fallback covariance: the diagonal start as an m x m matrix.
  static void store_diagonal_start(const Workspace& workspace, double* cov);
  static void conditional_mean_sweeps(const Request& request,
                                      Workspace& workspace,
                                      InterruptBudget& interrupts,
                                      double* observation, arma::uword n);
  static void conditional_cov_sweeps(const Request& request,
                                     Workspace& workspace,
                                     InterruptBudget& interrupts,
                                     const MatrixView& warm_start,
                                     double* cov);
  static void covariance_passes(const Request& request, Workspace& workspace,
                                InterruptBudget& interrupts);
  // The conditional variance of missing entry l given all the others.
  static double entry_variance(const Request& request,
                               const Workspace& workspace, std::size_t l);
  static void covariance_pass_by_entry(const Request& request,
                                       Workspace& workspace);
  static void covariance_pass_by_panel(const Request& request,
                                       Workspace& workspace);
  void accumulate_corrections(const Request& request,
                              const Workspace& workspace, const double* cov,
                              double weight);
};

#endif
