// The C interface: a thin layer over Codegen, CodegenStream and the code string reader
// that turns every C++ exception into a status and an error object.
#include "capi/quorvel.h"

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/capi_support.h"
#include "codegen/code_string.h"
#include "codegen/codegen.h"
#include "codegen/codegen_stream.h"

static_assert(sizeof(short) == 2, "quorvel.h passes 16-bit samples as short");
static_assert(std::is_same<short, int16_t>::value, "a stream takes the short samples as they are");
static_assert(sizeof(unsigned int) == 4, "quorvel_code holds 32-bit fields");
static_assert(QUORVEL_MAX_SAMPLES == Codegen::kMaxSamples, "the limit of a Codegen");

#ifndef QUORVEL_VERSION_STRING
#error "QUORVEL_VERSION_STRING must be defined by the build"
#endif

struct quorvel_fingerprint {
    std::string code_string;
    size_t code_count;
};

struct quorvel_stream {
    explicit quorvel_stream(int start_offset) : stream(start_offset) {}
    CodegenStream stream;
    bool finished = false;
    // Memory ran out inside the pipeline, which leaves it in no state to go on.
    bool broken = false;
};

struct quorvel_codes {
    std::vector<quorvel_code> codes;
};

namespace capi {
quorvel_error out_of_memory_error = {QUORVEL_ERROR_OUT_OF_MEMORY, "out of memory"};
}  // namespace capi

using capi::Failure;
using capi::guarded;
using capi::out_of_memory_error;
using capi::require;

namespace {

// Runs the pipeline over floats that the caller's arguments have been checked for.
quorvel_fingerprint* run_codegen(const float* samples, size_t count, int start_offset) {
    // A count above the limit is passed as the limit plus one: Codegen refuses it with
    // its message before reading any sample, and a size_t count is never truncated.
    unsigned int passed =
        count > Codegen::kMaxSamples ? Codegen::kMaxSamples + 1 : static_cast<unsigned int>(count);
    Codegen codegen(samples, passed, start_offset);
    // If copying the code string fails, the new-expression releases the object itself.
    return new quorvel_fingerprint{codegen.CodeString(), static_cast<size_t>(codegen.CodeCount())};
}

// The codes of a code text: as the pipeline writes it, read by its structure (which also
// finds times wider than 5 digits); any other text only as 5-digit fields.
std::vector<FPCode> codes_of_text(const std::string& text) {
    try {
        return ParseCodeText(text);
    } catch (const CodeStringError&) {
        return ParseFixedWidthCodeText(text);
    }
}

// Runs one step of a stream: refuses a NULL stream, a finished one and a broken one,
// and marks the stream broken when the step fails in any way other than refusing the
// input (which the stream itself keeps refusing from then on).
template <typename Step>
quorvel_status stream_step(quorvel_stream* stream, quorvel_error** error, const char* finished,
                           Step step) {
    return guarded(error, [&] {
        require(stream != nullptr, "stream must not be NULL");
        require(!stream->finished, finished);
        if (stream->broken) throw std::bad_alloc();
        try {
            step();
        } catch (const Failure&) {
            throw;
        } catch (const std::runtime_error&) {
            throw;
        } catch (...) {
            stream->broken = true;
            throw;
        }
        return QUORVEL_OK;
    });
}

}  // namespace

extern "C" {

const char* quorvel_status_string(quorvel_status status) {
    switch (status) {
        case QUORVEL_OK:
            return "ok";
        case QUORVEL_ERROR_INVALID_ARGUMENT:
            return "invalid argument";
        case QUORVEL_ERROR_INPUT_REFUSED:
            return "input refused";
        case QUORVEL_ERROR_BAD_CODE_STRING:
            return "bad code string";
        case QUORVEL_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        case QUORVEL_ERROR_INTERNAL:
            return "internal failure";
        case QUORVEL_ERROR_INDEX:
            return "index failure";
    }
    return "unknown status";
}

quorvel_status quorvel_error_status(const quorvel_error* error) {
    return error != nullptr ? error->status : QUORVEL_OK;
}

const char* quorvel_error_message(const quorvel_error* error) {
    return error != nullptr ? error->message.c_str() : "";
}

void quorvel_error_free(quorvel_error* error) {
    if (error != &out_of_memory_error) delete error;
}

const char* quorvel_version(void) { return QUORVEL_VERSION_STRING; }

double quorvel_algorithm_version(void) { return Codegen::kVersion; }

quorvel_status quorvel_fingerprint_float(const float* samples, size_t sample_count,
                                         int start_offset_seconds,
                                         quorvel_fingerprint** fingerprint, quorvel_error** error) {
    return guarded(error, [&] {
        require(fingerprint != nullptr, "fingerprint must not be NULL");
        *fingerprint = nullptr;
        require(samples != nullptr || sample_count == 0, "samples must not be NULL");
        *fingerprint = run_codegen(samples, sample_count, start_offset_seconds);
        return QUORVEL_OK;
    });
}

quorvel_status quorvel_fingerprint_pcm16(const short* samples, size_t sample_count,
                                         int start_offset_seconds,
                                         quorvel_fingerprint** fingerprint, quorvel_error** error) {
    return guarded(error, [&] {
        require(fingerprint != nullptr, "fingerprint must not be NULL");
        *fingerprint = nullptr;
        require(samples != nullptr || sample_count == 0, "samples must not be NULL");
        if (sample_count > Codegen::kMaxSamples) {
            // Refused before a sample is read, so nothing is converted.
            *fingerprint = run_codegen(nullptr, sample_count, start_offset_seconds);
            return QUORVEL_OK;
        }
        std::vector<float> floats(sample_count);
        // Both steps are exact: a 16-bit value converts to float without rounding, and
        // the division by a power of two only changes the exponent.
        for (size_t i = 0; i < sample_count; ++i) {
            floats[i] = static_cast<float>(samples[i]) / 32768.0f;
        }
        *fingerprint = run_codegen(floats.data(), sample_count, start_offset_seconds);
        return QUORVEL_OK;
    });
}

const char* quorvel_fingerprint_code_string(const quorvel_fingerprint* fingerprint) {
    return fingerprint != nullptr ? fingerprint->code_string.c_str() : nullptr;
}

size_t quorvel_fingerprint_code_count(const quorvel_fingerprint* fingerprint) {
    return fingerprint != nullptr ? fingerprint->code_count : 0;
}

void quorvel_fingerprint_free(quorvel_fingerprint* fingerprint) { delete fingerprint; }

quorvel_status quorvel_stream_new(int start_offset_seconds, quorvel_stream** stream,
                                  quorvel_error** error) {
    return guarded(error, [&] {
        require(stream != nullptr, "stream must not be NULL");
        *stream = nullptr;
        *stream = new quorvel_stream(start_offset_seconds);
        return QUORVEL_OK;
    });
}

quorvel_status quorvel_stream_feed_float(quorvel_stream* stream, const float* samples,
                                         size_t sample_count, quorvel_error** error) {
    return stream_step(stream, error, "the stream is finished: no more samples", [&] {
        require(samples != nullptr || sample_count == 0, "samples must not be NULL");
        stream->stream.Feed(samples, sample_count);
    });
}

quorvel_status quorvel_stream_feed_pcm16(quorvel_stream* stream, const short* samples,
                                         size_t sample_count, quorvel_error** error) {
    return stream_step(stream, error, "the stream is finished: no more samples", [&] {
        require(samples != nullptr || sample_count == 0, "samples must not be NULL");
        stream->stream.Feed(samples, sample_count);
    });
}

quorvel_status quorvel_stream_finish(quorvel_stream* stream, quorvel_fingerprint** fingerprint,
                                     quorvel_error** error) {
    if (fingerprint != nullptr) *fingerprint = nullptr;
    return stream_step(stream, error, "the stream is already finished", [&] {
        require(fingerprint != nullptr, "fingerprint must not be NULL");
        stream->finished = true;
        stream->stream.Finish();
        *fingerprint = new quorvel_fingerprint{stream->stream.CodeString(),
                                               static_cast<size_t>(stream->stream.CodeCount())};
    });
}

size_t quorvel_stream_sample_count(const quorvel_stream* stream) {
    return stream != nullptr ? stream->stream.SampleCount() : 0;
}

void quorvel_stream_free(quorvel_stream* stream) { delete stream; }

quorvel_status quorvel_decode_code_string(const char* code_string, quorvel_codes** codes,
                                          quorvel_error** error) {
    return guarded(error, [&] {
        require(codes != nullptr, "codes must not be NULL");
        *codes = nullptr;
        require(code_string != nullptr, "code_string must not be NULL");
        quorvel_codes* decoded = new quorvel_codes;
        try {
            if (*code_string != '\0') {
                const std::vector<FPCode> parsed = codes_of_text(InflateCodeString(code_string));
                decoded->codes.resize(parsed.size());
                for (size_t i = 0; i < parsed.size(); ++i) {
                    decoded->codes[i].quantized_time = parsed[i].quantized_time;
                    decoded->codes[i].hash_code = parsed[i].hash_code;
                }
            }
        } catch (const CodeStringError& failure) {
            delete decoded;
            throw Failure(QUORVEL_ERROR_BAD_CODE_STRING,
                          std::string("Bad code string: ") + failure.what());
        } catch (...) {
            delete decoded;
            throw;
        }
        *codes = decoded;
        return QUORVEL_OK;
    });
}

size_t quorvel_codes_count(const quorvel_codes* codes) {
    return codes != nullptr ? codes->codes.size() : 0;
}

const quorvel_code* quorvel_codes_data(const quorvel_codes* codes) {
    return codes != nullptr && !codes->codes.empty() ? codes->codes.data() : nullptr;
}

void quorvel_codes_free(quorvel_codes* codes) { delete codes; }

}  // extern "C"
