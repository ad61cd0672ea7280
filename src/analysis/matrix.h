// The dense row-major matrices passed between the analysis and fingerprint stages:
// element (row, column) lies at row * size2() + column of one contiguous array.
#ifndef QUORVEL_ANALYSIS_MATRIX_H
#define QUORVEL_ANALYSIS_MATRIX_H

#include <boost/numeric/ublas/matrix.hpp>

typedef boost::numeric::ublas::matrix<float> matrix_f;
typedef boost::numeric::ublas::matrix<unsigned int> matrix_u;

#endif
