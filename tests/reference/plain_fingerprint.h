// Plain onset detection and code hashing over an energy matrix: the envelope, detector
// and hashing written one value at a time, with a maths-library exp for every decay.
// The yardstick for the optimised fingerprint stage.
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
    unsigned int quantized_time_for_frame_delta(unsigned int frame_delta);
    unsigned int quantized_time_for_frame_absolute(unsigned int frame);

    const std::vector<FPCode>& Codes() const { return codes; }

  private:
    const matrix_f& energy_matrix;
    int offset_seconds;
    std::vector<FPCode> codes;
};

}  // namespace reference

#endif
