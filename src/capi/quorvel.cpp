// The C interface: a thin layer over Codegen, base64_decode and zlib that turns every
// C++ exception into a status and an error object.
#include "capi/quorvel.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capi/capi_support.h"
#include "codegen/base64.h"
#include "codegen/code_string_reader.h"
#include "codegen/codegen.h"

static_assert(sizeof(short) == 2, "quorvel.h passes 16-bit samples as short");
static_assert(sizeof(unsigned int) == 4, "quorvel_code holds 32-bit fields");
static_assert(QUORVEL_MAX_SAMPLES == Codegen::kMaxSamples, "the limit of a Codegen");

#ifndef QUORVEL_VERSION_STRING
#error "QUORVEL_VERSION_STRING must be defined by the build"
#endif

struct quorvel_fingerprint {
    std::string code_string;
    size_t code_count;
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

[[noreturn]] void bad_code_string(const char* why) {
    throw Failure(QUORVEL_ERROR_BAD_CODE_STRING, std::string("Bad code string: ") + why);
}

// The zlib stream of a code string, after checking that every character is URL-safe
// base64 and the padding is well formed.
std::string code_string_bytes(const char* code_string) {
    std::string text(code_string);
    if (text.size() % 4 != 0) bad_code_string("length is not a multiple of 4");
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (size_t i = 0; i < text.size() - padding; ++i) {
        char& c = text[i];
        if (c == '-') {
            c = '+';  // the decoder reads the standard alphabet
        } else if (c == '_') {
            c = '/';
        } else if (std::strchr(url_safe_alphabet, c) == nullptr) {
            bad_code_string("character outside the URL-safe base64 alphabet");
        }
    }
    return base64_decode(text);
}

// Inflates one complete zlib stream that must fill all of bytes.
std::string inflate_all(const std::string& bytes) {
    // Everything that may throw before the stream is ended is allocated first.
    std::string text;
    std::vector<unsigned char> chunk(1 << 16);
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (bytes.size() > UINT_MAX) bad_code_string("too long");
    int started = inflateInit(&stream);
    if (started == Z_MEM_ERROR) throw std::bad_alloc();
    if (started != Z_OK) throw Failure(QUORVEL_ERROR_INTERNAL, "zlib cannot be initialised");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    // Z_OK means progress; Z_BUF_ERROR (no progress possible) means the input ended
    // before the stream did.
    while (result == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        try {
            text.append(reinterpret_cast<const char*>(chunk.data()),
                        chunk.size() - stream.avail_out);
        } catch (...) {
            inflateEnd(&stream);
            throw;
        }
    }
    size_t left = stream.avail_in;
    inflateEnd(&stream);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_STREAM_END) bad_code_string("not a complete zlib stream");
    if (left != 0) bad_code_string("bytes after the end of the zlib stream");
    return text;
}

unsigned int hex_field(const char* digits) {
    unsigned int value = 0;
    for (int i = 0; i < 5; ++i) {
        char c = digits[i];
        unsigned int digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned int>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned int>(c - 'a' + 10);
        } else {
            bad_code_string("code text is not lower-case hexadecimal");
        }
        value = value << 4 | digit;
    }
    return value;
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

quorvel_status quorvel_decode_code_string(const char* code_string, quorvel_codes** codes,
                                          quorvel_error** error) {
    return guarded(error, [&] {
        require(codes != nullptr, "codes must not be NULL");
        *codes = nullptr;
        require(code_string != nullptr, "code_string must not be NULL");
        quorvel_codes* decoded = new quorvel_codes;
        try {
            if (*code_string != '\0') {
                std::string text = inflate_all(code_string_bytes(code_string));
                // A code text as the pipeline writes it is read by its structure, which
                // also finds times wider than 5 digits; any other text only as 5-digit
                // fields.
                std::vector<FPCode> parsed;
                bool structured = true;
                try {
                    parsed = ParseCodeText(text);
                } catch (const CodeStringError&) {
                    structured = false;
                }
                if (structured) {
                    decoded->codes.resize(parsed.size());
                    for (size_t i = 0; i < parsed.size(); ++i) {
                        decoded->codes[i].quantized_time = parsed[i].quantized_time;
                        decoded->codes[i].hash_code = parsed[i].hash_code;
                    }
                } else {
                    if (text.size() % 10 != 0) {
                        bad_code_string("code text is not 10 hexadecimal digits per code");
                    }
                    size_t count = text.size() / 10;
                    decoded->codes.resize(count);
                    for (size_t i = 0; i < count; ++i) {
                        decoded->codes[i].quantized_time = hex_field(&text[5 * i]);
                        decoded->codes[i].hash_code = hex_field(&text[5 * (count + i)]);
                    }
                }
            }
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
