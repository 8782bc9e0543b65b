// The fit's own library: the exact expectation step, the blocks of
// observations a fit keeps in memory, and the per-entry summaries of its
// data. It stands beside the library Tulvane, whose one routine approaches
// the moments by sweeps.
#include <R_ext/Rdynload.h>

#include "entry_statistics.h"
#include "observation_layout.h"
#include "unit_conversion.h"
#include "exact_entry.h"
#include "side_algebra.h"

static const R_CallMethodDef call_routines[] = {
    {"_TulvaneFit_exact_moments", (DL_FUNC)&_TulvaneFit_exact_moments, 12},
    {"_TulvaneFit_block_new", (DL_FUNC)&_TulvaneFit_block_new, 9},
    {"_TulvaneFit_block_e_step", (DL_FUNC)&_TulvaneFit_block_e_step, 8},
    {"_TulvaneFit_block_side", (DL_FUNC)&_TulvaneFit_block_side, 3},
    {"_TulvaneFit_block_moments", (DL_FUNC)&_TulvaneFit_block_moments, 6},
    {"_TulvaneFit_block_free", (DL_FUNC)&_TulvaneFit_block_free, 1},
    {"_TulvaneFit_entry_statistics", (DL_FUNC)&_TulvaneFit_entry_statistics,
     2},
    {"_TulvaneFit_array_rows", (DL_FUNC)&_TulvaneFit_array_rows, 1},
    {"_TulvaneFit_rows_array", (DL_FUNC)&_TulvaneFit_rows_array, 3},
    {"_TulvaneFit_missing_entries", (DL_FUNC)&_TulvaneFit_missing_entries, 3},
    {"_TulvaneFit_completed_values", (DL_FUNC)&_TulvaneFit_completed_values,
     4},
    {"_TulvaneFit_standardised_rows", (DL_FUNC)&_TulvaneFit_standardised_rows,
     3},
    {"_TulvaneFit_side_parameters", (DL_FUNC)&_TulvaneFit_side_parameters, 1},
    {"_TulvaneFit_moment_side", (DL_FUNC)&_TulvaneFit_moment_side, 3},
    {"_TulvaneFit_mean_step_side", (DL_FUNC)&_TulvaneFit_mean_step_side, 6},
    {"_TulvaneFit_toeplitz_profile", (DL_FUNC)&_TulvaneFit_toeplitz_profile,
     2},
    {NULL, NULL, 0}};

extern "C" void R_init_TulvaneFit(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
