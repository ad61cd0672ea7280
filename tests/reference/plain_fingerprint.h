// Plain onset detection over an energy matrix: the envelope and the detector written one
// value at a time, with a maths-library exp for every decay, followed by the code hashing
// of the fingerprint stage. The yardstick for the optimised onset detector.
#ifndef QUORVEL_TESTS_REFERENCE_PLAIN_FINGERPRINT_H
#define QUORVEL_TESTS_REFERENCE_PLAIN_FINGERPRINT_H

#include <vector>

#include "analysis/matrix.h"
#include "fingerprint/fp_code.h"

namespace reference {

class Fingerprint {
  public:
    // energy: 8 rows (bands) by one column per energy frame; read, not copied.
    Fingerprint(const matrix_f& energy, int offset);

    void Compute();
    int adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts);

    const std::vector<FPCode>& Codes() const { return codes; }

  private:
    const matrix_f& energy_matrix;
    int offset_seconds;
    std::vector<FPCode> codes;
};

}  // namespace reference

#endif
