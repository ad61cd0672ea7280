// PipelineFeed: the decoder's PCM into a CodegenStream as it arrives, with the pipeline's
// time and its refusal kept for the end of the decoding.
#include "job/pipeline_feed.h"

#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "codegen/codegen_stream.h"

PipelineFeed::PipelineFeed(int start_offset) : start_offset_(start_offset) {}

PipelineFeed::~PipelineFeed() {}

template <typename Step>
void PipelineFeed::Run(Step step) {
    const auto start = std::chrono::steady_clock::now();
    try {
        // The stream is made with the first samples: a file that gives none costs nothing.
        if (!stream_) stream_.reset(new CodegenStream(start_offset_));
        step();
    } catch (const std::runtime_error&) {
        // Kept for Finish; the stream and what it holds go now.
        refusal_ = std::current_exception();
        stream_.reset();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    pipeline_seconds_ += spent.count();
}

void PipelineFeed::Take(const int16_t* values, size_t count) {
    if (count > std::numeric_limits<unsigned int>::max() - sample_count_) throw std::bad_alloc();
    sample_count_ += static_cast<unsigned int>(count);
    if (refusal_) return;
    Run([&] { stream_->Feed(values, count); });
}

void PipelineFeed::Finish() {
    if (!refusal_) {
        Run([&] {
            stream_->Finish();
            code_string_ = stream_->CodeString();
            code_count_ = stream_->CodeCount();
            stream_.reset();
        });
    }
    if (refusal_) std::rethrow_exception(refusal_);
}
