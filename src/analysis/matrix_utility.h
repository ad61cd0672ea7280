// Diagnostic dumps of a float matrix: readable text ("%2.3f " per value, one line per
// row) or raw (row count, column count, then the values row by row).
#ifndef QUORVEL_ANALYSIS_MATRIX_UTILITY_H
#define QUORVEL_ANALYSIS_MATRIX_UTILITY_H

#include "analysis/matrix.h"

namespace MatrixUtility {
// Both return false, writing nothing, when the file cannot be opened.
bool TextFileOutput(const matrix_f& m, const char* filename);
bool FileOutput(const matrix_f& m, const char* filename);
}  // namespace MatrixUtility

#endif
