// Observations grouped by the set of their missing entries, so that the
// exact pass factorises each set's precision block once.
#ifndef TULVANE_MISSING_PATTERNS_H
#define TULVANE_MISSING_PATTERNS_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

// An entry is missing when it is not finite: NaN fails every comparison.
inline bool is_missing(double value) { return !(std::abs(value) <= DBL_MAX); }

// The caller's n x p observation matrix, column-major: observation i's entry
// (r, c) of its a x b matrix at i + (r + c a) n.
struct Observations {
  const double* values;
  std::size_t n, p;
};

struct MissingPattern {
  // the missing positions r + c a, ascending
  std::vector<std::size_t> missing;
  // the observations with exactly these missing entries, ascending
  std::vector<std::size_t> members;
  // When the missing entries are every pair of `rows` and `cols` (both
  // ascending), their precision block is a Kronecker product.
  bool rectangle = false;
  std::vector<std::size_t> rows, cols;
};

// How the pass meets the patterns: one factorisation per distinct pattern,
// and the Kronecker form wherever a pattern is a rectangle. Each observation
// on its own by the general form (neither) is the plain pass that the others
// are tested against.
struct PatternGrouping {
  bool by_pattern = true;
  bool rectangles = true;
};

// The patterns of `x`'s observations of `a` rows, in the order of their
// first observation.
std::vector<MissingPattern> missing_patterns(const Observations& x,
                                             std::size_t a,
                                             const PatternGrouping& grouping);

#endif
