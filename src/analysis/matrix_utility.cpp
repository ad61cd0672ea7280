// Diagnostic dumps of a float matrix as readable text or as raw 32-bit words.
#include "analysis/matrix_utility.h"

#include <cstdint>
#include <cstdio>

namespace MatrixUtility {

bool TextFileOutput(const matrix_f& m, const char* filename) {
    FILE* file = std::fopen(filename, "w");
    if (file == nullptr) return false;
    for (size_t i = 0; i < m.size1(); ++i) {
        for (size_t j = 0; j < m.size2(); ++j) {
            std::fprintf(file, "%2.3f ", static_cast<double>(m(i, j)));
        }
        std::fputc('\n', file);
    }
    std::fclose(file);
    return true;
}

bool FileOutput(const matrix_f& m, const char* filename) {
    FILE* file = std::fopen(filename, "wb");
    if (file == nullptr) return false;
    const uint32_t rows = static_cast<uint32_t>(m.size1());
    const uint32_t columns = static_cast<uint32_t>(m.size2());
    std::fwrite(&rows, sizeof rows, 1, file);
    std::fwrite(&columns, sizeof columns, 1, file);
    // The storage is one contiguous row-major array, so it goes out in one write.
    const size_t count = static_cast<size_t>(rows) * columns;
    if (count > 0) std::fwrite(&m.data()[0], sizeof(float), count, file);
    std::fclose(file);
    return true;
}

}  // namespace MatrixUtility
