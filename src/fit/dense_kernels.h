// Dense kernels of the exact pass on small column-major matrices: the
// Cholesky factor of a missing block, triangular solves with it, its inverse
// and the log-determinant it gives.
#ifndef TULVANE_DENSE_KERNELS_H
#define TULVANE_DENSE_KERNELS_H

#include <cstddef>
#include <vector>

// Scratch of the kernels, grown to the largest block met and kept for the
// next: past a few hundred entries, fresh memory on every call (page faults)
// costs as much as the arithmetic.
struct DenseScratch {
  std::vector<double> packed_rows, packed_columns, panel_product, column;
};

// A = L L' in place, L in the lower triangle (the upper triangle is not
// read); false if a pivot is not positive.
bool cholesky(double* matrix, std::size_t m, DenseScratch& scratch);

// log|A| from its Cholesky factor.
double log_det_from_factor(const double* factor, std::size_t m);

// y = L^-1 y (forward solve), then returns y'y.
double forward_solve(const double* factor, std::size_t m, double* y);

// y = L'^-1 y (back solve).
void back_solve(const double* factor, std::size_t m, double* y);

// L replaced in place by its inverse W (lower; the upper triangle is set to
// zero).
void invert_lower(double* factor, std::size_t m, DenseScratch& scratch);

// W'W, both triangles, into `product` (m x m), for lower triangular W.
void lower_gram(const double* inverse, std::size_t m, double* product,
                DenseScratch& scratch);

#endif
