#include "dense_kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/sweep_kernels.h"

namespace {

// Below this order the column-by-column loops are as fast: their working set
// stays in the first caches and they pay no packing. Past it they stream
// the whole matrix through the caches once per column, and the work goes by
// panels whose updates are products of packed blocks.
constexpr std::size_t blocked_from = 192;

// Columns of a panel of the blocked factor, inverse and product.
constexpr std::size_t panel_columns = 64;

// A product of packed blocks is summed tile by tile in registers: the tile
// of tile_rows x tile_cols sums takes tile_rows / lanes vector registers per
// column, and each value of A loaded serves tile_cols of them.
constexpr std::size_t tile_rows = 8;
constexpr std::size_t tile_cols = 4;

// The terms of a product are taken depth_block at a time, so that the packed
// tile columns of B stay in the first-level cache and the packed rows of A
// (rows_block x depth_block) in the second.
constexpr std::size_t depth_block = 256;
constexpr std::size_t rows_block = 96;

// A matrix read where it lies: entry (i, k) at data[i * row_step +
// k * column_step], so that a block and its transpose are read alike.
struct MatrixView {
  const double* data;
  std::size_t row_step;
  std::size_t column_step;
  double at(std::size_t i, std::size_t k) const {
    return data[i * row_step + k * column_step];
  }
};

// Column-major with leading dimension `ld`, and its transpose.
MatrixView columns(const double* data, std::size_t ld) { return {data, 1, ld}; }
MatrixView transposed(const double* data, std::size_t ld) {
  return {data, ld, 1};
}

// `buffer` made at least `size` long.
void reserve(std::vector<double>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

std::size_t whole_tiles(std::size_t count, std::size_t tile) {
  return (count + tile - 1) / tile * tile;
}

// dots[t] = yt' v over `length` values, t < 4: four columns against one
// vector, so that v is loaded once for four products.
TULVANE_KERNEL_INLINE void four_dots(const double* y0, const double* y1,
                                     const double* y2, const double* y3,
                                     const double* v, std::size_t length,
                                     double* dots) {
  double s0[lanes] = {}, s1[lanes] = {}, s2[lanes] = {}, s3[lanes] = {};
  std::size_t p = 0;
  for (; p + lanes <= length; p += lanes) {
    for (std::size_t u = 0; u < lanes; ++u) {
      s0[u] += y0[p + u] * v[p + u];
      s1[u] += y1[p + u] * v[p + u];
      s2[u] += y2[p + u] * v[p + u];
      s3[u] += y3[p + u] * v[p + u];
    }
  }
  for (; p < length; ++p) {
    s0[0] += y0[p] * v[p];
    s1[0] += y1[p] * v[p];
    s2[0] += y2[p] * v[p];
    s3[0] += y3[p] * v[p];
  }
  dots[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  dots[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  dots[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  dots[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

// tile = A B for a tile_rows x depth block of A packed k by k (tile_rows
// values each) and a depth x tile_cols block of B packed the same way.
TULVANE_KERNEL_INLINE void multiply_tile(const double* a, const double* b,
                                         std::size_t depth, double* tile) {
  static_assert(tile_rows == 2 * lanes && tile_cols == 4,
                "two vector registers by four columns");
  double sum[tile_cols][tile_rows] = {};
  for (std::size_t k = 0; k < depth; ++k, a += tile_rows, b += tile_cols) {
    add_scaled_block(sum[0], a, b[0]);
    add_scaled_block(sum[0] + lanes, a + lanes, b[0]);
    add_scaled_block(sum[1], a, b[1]);
    add_scaled_block(sum[1] + lanes, a + lanes, b[1]);
    add_scaled_block(sum[2], a, b[2]);
    add_scaled_block(sum[2] + lanes, a + lanes, b[2]);
    add_scaled_block(sum[3], a, b[3]);
    add_scaled_block(sum[3] + lanes, a + lanes, b[3]);
  }
  std::copy(&sum[0][0], &sum[0][0] + tile_rows * tile_cols, tile);
}

// Rows [first, first + count) of A over terms [term, term + depth), in tiles
// of tile_rows rows, k by k, padded with zeros. Each row or column of A is
// read along its contiguous direction.
void pack_rows(MatrixView a, std::size_t first, std::size_t count,
               std::size_t term, std::size_t depth, double* packed) {
  for (std::size_t i0 = 0; i0 < count;
       i0 += tile_rows, packed += tile_rows * depth) {
    const std::size_t height = std::min(tile_rows, count - i0);
    if (height < tile_rows) std::fill(packed, packed + tile_rows * depth, 0.0);
    if (a.row_step == 1) {
      for (std::size_t k = 0; k < depth; ++k) {
        const double* source = &a.data[first + i0 + (term + k) * a.column_step];
        std::copy(source, source + height, packed + k * tile_rows);
      }
    } else {
      for (std::size_t i = 0; i < height; ++i) {
        const double* source =
            &a.data[(first + i0 + i) * a.row_step + term * a.column_step];
        for (std::size_t k = 0; k < depth; ++k) {
          packed[i + k * tile_rows] = source[k * a.column_step];
        }
      }
    }
  }
}

// The `count` columns of B over terms [term, term + depth), in tiles of
// tile_cols columns, k by k, padded with zeros.
void pack_columns(MatrixView b, std::size_t count, std::size_t term,
                  std::size_t depth, double* packed) {
  for (std::size_t j0 = 0; j0 < count; j0 += tile_cols) {
    const std::size_t width = std::min(tile_cols, count - j0);
    for (std::size_t k = 0; k < depth; ++k, packed += tile_cols) {
      std::size_t j = 0;
      for (; j < width; ++j) packed[j] = b.at(term + k, j0 + j);
      for (; j < tile_cols; ++j) packed[j] = 0;
    }
  }
}

// C(first:first + height, 0:cols) += sign A B for `height` rows of A and the
// `cols` columns of B, packed over `terms` terms; with `lower_only`, only
// entries on or below C's diagonal are written.
TULVANE_SIMD_KERNEL
void add_packed_product(double* c, std::size_t ldc, const double* rows,
                        const double* columns, std::size_t first,
                        std::size_t height, std::size_t cols, std::size_t terms,
                        double sign, bool lower_only) {
  double tile[tile_rows * tile_cols];
  for (std::size_t j0 = 0; j0 < cols; j0 += tile_cols) {
    if (lower_only && j0 >= first + height) break;
    const std::size_t width = std::min(tile_cols, cols - j0);
    for (std::size_t i0 = 0; i0 < height; i0 += tile_rows) {
      const std::size_t row = first + i0;
      if (lower_only && row + tile_rows <= j0) continue;
      const std::size_t tile_height = std::min(tile_rows, height - i0);
      multiply_tile(rows + i0 * terms, columns + j0 * terms, terms, tile);
      // a whole tile is added in loops of fixed length, which the compiler
      // turns into vector instructions
      if (tile_height == tile_rows && width == tile_cols &&
          (!lower_only || j0 + tile_cols <= row + 1)) {
        for (std::size_t j = 0; j < tile_cols; ++j) {
          double* target = c + row + (j0 + j) * ldc;
          for (std::size_t i = 0; i < tile_rows; ++i) {
            target[i] += sign * tile[i + j * tile_rows];
          }
        }
        continue;
      }
      for (std::size_t j = 0; j < width; ++j) {
        double* target = c + row + (j0 + j) * ldc;
        const std::size_t from = lower_only && j0 + j > row
                                     ? std::min(j0 + j - row, tile_height)
                                     : 0;
        for (std::size_t i = from; i < tile_height; ++i) {
          target[i] += sign * tile[i + j * tile_rows];
        }
      }
    }
  }
}

// C += sign A B for the rows x cols block C (column-major, leading dimension
// ldc), A rows x depth and B depth x cols, through packed blocks; with
// `lower_only`, only entries on or below C's diagonal are written.
void add_product(double* c, std::size_t ldc, MatrixView a, MatrixView b,
                 std::size_t rows, std::size_t cols, std::size_t depth,
                 double sign, bool lower_only, DenseScratch& scratch) {
  const std::size_t terms_at_most = std::min(depth, depth_block);
  reserve(scratch.packed_columns, whole_tiles(cols, tile_cols) * terms_at_most);
  reserve(scratch.packed_rows,
          whole_tiles(std::min(rows, rows_block), tile_rows) * terms_at_most);
  for (std::size_t term = 0; term < depth; term += depth_block) {
    const std::size_t terms = std::min(depth_block, depth - term);
    pack_columns(b, cols, term, terms, scratch.packed_columns.data());
    for (std::size_t r0 = 0; r0 < rows; r0 += rows_block) {
      const std::size_t height = std::min(rows_block, rows - r0);
      pack_rows(a, r0, height, term, terms, scratch.packed_rows.data());
      add_packed_product(c, ldc, scratch.packed_rows.data(),
                         scratch.packed_columns.data(), r0, height, cols, terms,
                         sign, lower_only);
    }
  }
}

// Columns [0, width) of the Cholesky factor of a height x height matrix
// (leading dimension ld) whose earlier columns are already factored out, by
// columns: A(j:h, j) -= L(j:h, 0:j) L(j, 0:j)', then divided by the square
// root of its pivot. With width == height, the whole factor.
TULVANE_SIMD_KERNEL
bool factor_panel(double* matrix, std::size_t height, std::size_t width,
                  std::size_t ld) {
  for (std::size_t j = 0; j < width; ++j) {
    double* column = matrix + j + j * ld;
    const std::size_t length = height - j;
    const double* row = matrix + j;  // L(j, k) at row[k * ld]
    std::size_t k = 0;
    for (; k + 4 <= j; k += 4) {
      const double s[4] = {-row[k * ld], -row[(k + 1) * ld], -row[(k + 2) * ld],
                           -row[(k + 3) * ld]};
      add_four_scaled(column, row + k * ld, row + (k + 1) * ld,
                      row + (k + 2) * ld, row + (k + 3) * ld, s, length);
    }
    for (; k < j; ++k) add_scaled(column, row + k * ld, -row[k * ld], length);
    const double pivot = column[0];
    if (!(pivot > 0) || !std::isfinite(pivot)) return false;
    const double root = std::sqrt(pivot);
    column[0] = root;
    for (std::size_t t = 1; t < length; ++t) column[t] /= root;
  }
  return true;
}

// Right-looking by panels: factor a panel of columns, then take its
// product from the trailing lower triangle, one panel of columns at a time.
bool factor_blocked(double* matrix, std::size_t m, DenseScratch& scratch) {
  for (std::size_t k0 = 0; k0 < m; k0 += panel_columns) {
    const std::size_t width = std::min(panel_columns, m - k0);
    if (!factor_panel(matrix + k0 + k0 * m, m - k0, width, m)) return false;
    // A(j:m, j:m) -= L(j:m, K) L(j:m, K)' on and below the diagonal
    const std::size_t j = k0 + width;
    const double* left = matrix + j + k0 * m;
    add_product(matrix + j + j * m, m, columns(left, m), transposed(left, m),
                m - j, m - j, width, -1.0, true, scratch);
  }
  return true;
}

// The lower triangular L (leading dimension ld) replaced by its inverse W,
// whose upper triangle is zero already, from the last column back:
// W(j, j) = 1 / L(j, j) and W(j+1:m, j) = -W(j, j) W(j+1:m, j+1:m)
// L(j+1:m, j), whose trailing block is already inverted. The zero upper
// triangle lets four columns of it be taken at a time from the row of the
// first.
TULVANE_SIMD_KERNEL
void invert_panel(double* factor, std::size_t m, std::size_t ld,
                  double* column) {
  for (std::size_t j = m; j-- > 0;) {
    double* diagonal = factor + j + j * ld;
    *diagonal = 1 / *diagonal;
    const std::size_t length = m - j - 1;
    double* below = diagonal + 1;
    std::copy(below, below + length, column);
    std::fill(below, below + length, 0.0);
    std::size_t k = 0;
    for (; k + 4 <= length; k += 4) {
      const double* first = factor + (j + 1 + k) * (ld + 1);
      add_four_scaled(below + k, first, first + ld, first + 2 * ld,
                      first + 3 * ld, column + k, length - k);
    }
    for (; k < length; ++k) {
      add_scaled(below + k, factor + (j + 1 + k) * (ld + 1), column[k],
                 length - k);
    }
    for (std::size_t t = 0; t < length; ++t) below[t] *= -*diagonal;
  }
}

// By panels from the last: with L = [L11 0; L21 L22] and W22 = L22^-1
// already in place, W21 = -W22 L21 W11. W22 L21 goes into scratch by row
// panels, each of which meets W22 only up to its own last column.
void invert_blocked(double* factor, std::size_t m, DenseScratch& scratch) {
  reserve(scratch.panel_product, m * panel_columns);
  double* product = scratch.panel_product.data();
  for (std::size_t j0 = (m - 1) / panel_columns * panel_columns;;
       j0 -= panel_columns) {
    const std::size_t width = std::min(panel_columns, m - j0);
    const std::size_t next = j0 + width;
    const std::size_t rest = m - next;
    double* diagonal = factor + j0 + j0 * m;
    double* below = diagonal + width;
    std::fill(product, product + rest * width, 0.0);
    for (std::size_t i0 = next; i0 < m; i0 += panel_columns) {
      const std::size_t height = std::min(panel_columns, m - i0);
      add_product(product + (i0 - next), rest,
                  columns(factor + i0 + next * m, m), columns(below, m), height,
                  width, i0 + height - next, -1.0, false, scratch);
    }
    invert_panel(diagonal, width, m, scratch.column.data());
    for (std::size_t j = 0; j < width; ++j) {
      std::fill(below + j * m, below + j * m + rest, 0.0);
    }
    add_product(below, m, columns(product, rest), columns(diagonal, m), rest,
                width, width, 1.0, false, scratch);
    if (j0 == 0) break;
  }
}

// (W'W)(i, j) = W(j:m, i)' W(j:m, j) for i <= j: W is lower triangular.
TULVANE_SIMD_KERNEL
void gram_by_columns(const double* inverse, std::size_t m, double* product) {
  for (std::size_t j = 0; j < m; ++j) {
    const double* v = inverse + j + j * m;
    const std::size_t length = m - j;
    std::size_t i = 0;
    for (; i + 4 <= j + 1; i += 4) {
      const double* first = inverse + j + i * m;
      double dots[4];
      four_dots(first, first + m, first + 2 * m, first + 3 * m, v, length,
                dots);
      for (std::size_t t = 0; t < 4; ++t) {
        product[i + t + j * m] = dots[t];
        product[j + (i + t) * m] = dots[t];
      }
    }
    for (; i <= j; ++i) {
      const double value = dot(inverse + j + i * m, v, length);
      product[i + j * m] = value;
      product[j + i * m] = value;
    }
  }
}

// A panel of columns J at a time: (W'W)(0:j1, J) = W(j0:m, 0:j1)' W(j0:m, J),
// since W(k, J) is zero above row j0; then the lower triangle mirrors the
// upper.
void gram_blocked(const double* inverse, std::size_t m, double* product,
                  DenseScratch& scratch) {
  for (std::size_t j0 = 0; j0 < m; j0 += panel_columns) {
    const std::size_t width = std::min(panel_columns, m - j0);
    for (std::size_t j = j0; j < j0 + width; ++j) {
      std::fill(product + j * m, product + j * m + j0 + width, 0.0);
    }
    const double* lower = inverse + j0;
    add_product(product + j0 * m, m, transposed(lower, m),
                columns(lower + j0 * m, m), j0 + width, width, m - j0, 1.0,
                false, scratch);
  }
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < j; ++i) product[j + i * m] = product[i + j * m];
  }
}

}  // namespace

bool cholesky(double* matrix, std::size_t m, DenseScratch& scratch) {
  if (m < blocked_from) return factor_panel(matrix, m, m, m);
  return factor_blocked(matrix, m, scratch);
}

double log_det_from_factor(const double* factor, std::size_t m) {
  double sum = 0;
  for (std::size_t t = 0; t < m; ++t) sum += std::log(factor[t + t * m]);
  return 2 * sum;
}

double forward_solve(const double* factor, std::size_t m, double* y) {
  for (std::size_t j = 0; j < m; ++j) {
    y[j] /= factor[j + j * m];
    add_scaled(y + j + 1, factor + j + 1 + j * m, -y[j], m - j - 1);
  }
  return dot(y, y, m);
}

void back_solve(const double* factor, std::size_t m, double* y) {
  for (std::size_t j = m; j-- > 0;) {
    y[j] = (y[j] - dot(factor + j + 1 + j * m, y + j + 1, m - j - 1)) /
           factor[j + j * m];
  }
}

void invert_lower(double* factor, std::size_t m, DenseScratch& scratch) {
  for (std::size_t j = 0; j < m; ++j) {
    std::fill(factor + j * m, factor + j * m + j, 0.0);
  }
  reserve(scratch.column, m);
  if (m < blocked_from) {
    invert_panel(factor, m, m, scratch.column.data());
  } else {
    invert_blocked(factor, m, scratch);
  }
}

void lower_gram(const double* inverse, std::size_t m, double* product,
                DenseScratch& scratch) {
  if (m < blocked_from) {
    gram_by_columns(inverse, m, product);
  } else {
    gram_blocked(inverse, m, product, scratch);
  }
}
