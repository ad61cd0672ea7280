// CodegenStream: the pipeline of Codegen over a signal (mono, 11025 Hz) that arrives in
// pieces. Each stage runs as far as the samples so far allow and keeps only the state it
// carries to the next piece, so the memory it holds does not grow with the length of the
// signal; only the codes do. For any division of a signal into pieces, Finish gives the
// same code string and code count as Codegen over the whole signal, and the same errors.
#ifndef QUORVEL_CODEGEN_CODEGEN_STREAM_H
#define QUORVEL_CODEGEN_CODEGEN_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CodegenStream {
  public:
    // Throws std::runtime_error("Start offset too large\n") for a start offset later
    // than Codegen::kMaxStartOffset, whose code times 32 bits cannot hold.
    explicit CodegenStream(int start_offset);
    ~CodegenStream();

    CodegenStream(const CodegenStream&) = delete;
    CodegenStream& operator=(const CodegenStream&) = delete;

    // Takes the next count samples of the signal.
    //
    // A signal of more than Codegen::kMaxSamples samples is refused as Codegen refuses it:
    // the call whose samples would take the total above the limit throws
    // std::runtime_error("File was too big\n") and takes none of them, and from then on
    // every Feed and Finish throws the same. A NaN or an infinity is reported by Finish,
    // not here: the samples after it are only counted, so that a signal that also turns
    // out too long is refused as too big, as Codegen refuses it.
    //
    // Throws std::logic_error after Finish. After any other exception (std::bad_alloc) the
    // stream is left unusable.
    void Feed(const float* samples, size_t count);
    // 16-bit samples, each converted to v / 32768 as the sample sources convert PCM.
    void Feed(const int16_t* samples, size_t count);

    // Ends the signal and makes the code string. Throws std::runtime_error("Samples must
    // be finite numbers\n") if a sample fed was a NaN or an infinity, and "File was too
    // big\n" after Feed refused the signal. Once it has returned, further calls do
    // nothing.
    void Finish();

    // The results of Finish; empty and 0 before it.
    std::string CodeString() const;
    int CodeCount() const;
    // The number of samples taken so far.
    size_t SampleCount() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

#endif
