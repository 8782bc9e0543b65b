#include "missing_patterns.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

namespace {

// Whether `missing` (ascending) is every pair of its rows and columns; if so
// they are written to the pattern.
void find_rectangle(MissingPattern& pattern, std::size_t a) {
  const std::vector<std::size_t>& missing = pattern.missing;
  if (missing.empty()) return;
  std::vector<std::size_t> rows, cols;
  for (std::size_t k : missing) {
    rows.push_back(k % a);
    if (cols.empty() || cols.back() != k / a) cols.push_back(k / a);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.size() * cols.size() != missing.size()) return;
  // ascending positions of a full rectangle list each column's rows in turn
  for (std::size_t t = 0; t < missing.size(); ++t) {
    if (missing[t] != rows[t % rows.size()] + cols[t / rows.size()] * a) return;
  }
  pattern.rectangle = true;
  pattern.rows = std::move(rows);
  pattern.cols = std::move(cols);
}

}  // namespace

std::vector<MissingPattern> missing_patterns(const Observations& x,
                                             std::size_t a,
                                             const PatternGrouping& grouping) {
  const std::size_t n = x.n;
  const std::size_t p = x.p;
  const std::size_t words = (p + 63) / 64;
  // each observation's missing set as bits, read in storage order
  std::vector<std::uint64_t> bits(n * words, 0);
  for (std::size_t k = 0; k < p; ++k) {
    const double* column = x.values + k * n;
    const std::uint64_t bit = std::uint64_t(1) << (k % 64);
    std::uint64_t* word = bits.data() + k / 64;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_missing(column[i])) word[i * words] |= bit;
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto key = [&](std::size_t i) { return bits.data() + i * words; };
  if (grouping.by_pattern && words == 1) {
    // keys of one word (p <= 64) sorted with their observations, ties in
    // the observations' order: the same order as the general sort, which
    // took a fifth of a block's set-up at n = 10,000
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {bits[i], i};
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t t = 0; t < n; ++t) order[t] = keyed[t].second;
  } else if (grouping.by_pattern) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) {
                       return std::lexicographical_compare(
                           key(i), key(i) + words, key(j), key(j) + words);
                     });
  }
  std::vector<MissingPattern> patterns;
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t i = order[t];
    if (t == 0 || !grouping.by_pattern ||
        !std::equal(key(i), key(i) + words, key(order[t - 1]))) {
      patterns.emplace_back();
      for (std::size_t k = 0; k < p; ++k) {
        if ((key(i)[k / 64] >> (k % 64)) & 1) patterns.back().missing.push_back(k);
      }
    }
    patterns.back().members.push_back(i);
  }
  std::sort(patterns.begin(), patterns.end(),
            [](const MissingPattern& left, const MissingPattern& right) {
              return left.members.front() < right.members.front();
            });
  if (grouping.rectangles) {
    for (MissingPattern& pattern : patterns) find_rectangle(pattern, a);
  }
  return patterns;
}
