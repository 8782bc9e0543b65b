// Where a result puts observation i's entry k: in the n x p rows (strides 1
// and n) or in the a x b x n array of observations (strides p and 1).
#ifndef TULVANE_RESULT_LAYOUT_H
#define TULVANE_RESULT_LAYOUT_H

#include <cstddef>

struct ResultLayout {
  std::size_t observation_stride, entry_stride;
  std::size_t at(std::size_t i, std::size_t k) const {
    return i * observation_stride + k * entry_stride;
  }
};

#endif
