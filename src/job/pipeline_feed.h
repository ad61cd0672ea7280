// PipelineFeed: the sink through which a file job hands the decoder's PCM to the
// pipeline (CodegenStream) while the decoder is still running. It keeps what the job
// reports when the decoding has ended: the number of samples decoded, the code string and
// count, the time spent in the pipeline, and a refusal of the pipeline, which the job
// reports where it reported it when the pipeline ran over the whole decoded signal: after
// the decoding, and only for a signal that is not empty.
#ifndef QUORVEL_JOB_PIPELINE_FEED_H
#define QUORVEL_JOB_PIPELINE_FEED_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "input/audio_stream_input.h"

class CodegenStream;

class PipelineFeed : public PcmSink {
  public:
    explicit PipelineFeed(int start_offset);
    ~PipelineFeed() override;

    PipelineFeed(const PipelineFeed&) = delete;
    PipelineFeed& operator=(const PipelineFeed&) = delete;

    // Feeds the values to the pipeline. Once the pipeline has refused the signal (more
    // than Codegen::kMaxSamples samples, or a start offset it cannot represent) they are
    // only counted, so that the decoding runs to its end as before. More samples than a
    // 32-bit count holds throw std::bad_alloc, as when the signal was kept whole.
    void Take(const int16_t* values, size_t count) override;

    // The samples taken so far.
    unsigned int SampleCount() const { return sample_count_; }

    // Ends the signal: throws the pipeline's refusal (std::runtime_error, "File was too
    // big\n" for example) if there was one, else makes the code string.
    void Finish();

    std::string TakeCodeString() { return std::move(code_string_); }
    int CodeCount() const { return code_count_; }
    // Seconds spent in the pipeline (its constructor, every Feed and Finish).
    double PipelineSeconds() const { return pipeline_seconds_; }

  private:
    // Runs one step of the pipeline, adding its time; a refusal is kept for Finish.
    template <typename Step>
    void Run(Step step);

    const int start_offset_;
    std::unique_ptr<CodegenStream> stream_;
    std::exception_ptr refusal_;
    unsigned int sample_count_ = 0;
    std::string code_string_;
    int code_count_ = 0;
    double pipeline_seconds_ = 0.0;
};

#endif
