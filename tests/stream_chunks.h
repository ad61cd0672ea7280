// Divisions of a signal into pieces for feeding CodegenStream, written as text so that
// tools and tests name them alike:
//   "N1,N2,..."    pieces of N1, N2, ... samples, the list repeated to the end
//   "random:SEED"  pseudo-random pieces: often a few samples, often close to the
//                  whitening block length, otherwise anything up to 50000, and now and
//                  then empty
#ifndef QUORVEL_TESTS_STREAM_CHUNKS_H
#define QUORVEL_TESTS_STREAM_CHUNKS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen_stream.h"

namespace stream_chunks {

class Chunking {
  public:
    // Throws std::invalid_argument for text that is neither form (a size of 0 included).
    explicit Chunking(const std::string& text) : text_(text) {
        const std::string random = "random:";
        if (text.compare(0, random.size(), random) == 0) {
            state_ = static_cast<uint32_t>(ParseNumber(text.substr(random.size())));
            random_ = true;
            return;
        }
        size_t start = 0;
        while (start <= text.size()) {
            const size_t comma = std::min(text.find(',', start), text.size());
            const unsigned long size = ParseNumber(text.substr(start, comma - start));
            if (size == 0) throw std::invalid_argument("piece of 0 samples: " + text);
            sizes_.push_back(size);
            start = comma + 1;
        }
    }

    // The size of the next piece.
    size_t Next() {
        if (!random_) {
            const size_t size = sizes_[next_];
            next_ = (next_ + 1) % sizes_.size();
            return size;
        }
        const uint32_t kind = Random() % 16;
        if (kind == 0) return 0;
        if (kind < 6) return 1 + Random() % 40;
        if (kind < 11) return 9990 + Random() % 21;
        return 1 + Random() % 50000;
    }

    const std::string& Text() const { return text_; }

  private:
    static unsigned long ParseNumber(const std::string& digits) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            throw std::invalid_argument("not a number: \"" + digits + "\"");
        }
        return std::strtoul(digits.c_str(), nullptr, 10);
    }

    uint32_t Random() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }

    std::string text_;
    std::vector<size_t> sizes_;
    size_t next_ = 0;
    bool random_ = false;
    uint32_t state_ = 0;
};

// Feeds count samples to stream in the pieces of chunking, then finishes it.
template <typename Sample>
void FeedAll(CodegenStream& stream, const Sample* samples, size_t count, Chunking chunking) {
    size_t done = 0;
    while (done < count) {
        const size_t piece = std::min(chunking.Next(), count - done);
        stream.Feed(samples + done, piece);
        done += piece;
    }
    stream.Finish();
}

}  // namespace stream_chunks

#endif
