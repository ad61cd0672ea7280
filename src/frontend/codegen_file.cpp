// The file job: decoder source, Codegen pipeline and timings, and the JSON records.
#include "frontend/codegen_file.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "codegen/codegen.h"
#include "frontend/in_process_decoder.h"
#include "input/ffmpeg_stream_input.h"

namespace {

// make_json_string fills this with one argument list in exactly this order. The %s fields go
// between the quotes as they are, so the file name must be passed through escape first.
const char kSuccessTemplate[] =
    "{\"metadata\":{\"filename\":\"%s\", \"samples_decoded\":%d, \"given_duration\":%d, "
    "\"start_offset\":%d, \"version\":%2.2f, \"codegen_time\":%2.6f, \"decode_time\":%2.6f}, "
    "\"code_count\":%d, \"code\":\"%s\", \"tag\":%d}";

const char kErrorTemplate[] = "{\"error\":\"%s\", \"tag\":%d, \"metadata\":{\"filename\":\"%s\"}}";

// Current wall-clock time in seconds.
double wall_clock_seconds() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-06;
}

// malloc'd buffer of exactly length + 1 bytes.
char* allocate_text(int length) {
    // snprintf gives a negative length when it fails, and converting that to size_t would ask for
    // an enormous buffer.
    if (length < 0) throw std::bad_alloc();  // the text cannot be formatted at all
    // The cast comes before the + 1, so a length of INT_MAX cannot overflow int. The extra byte
    // holds the terminator.
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) throw std::bad_alloc();
    return text;
}

// Frees the record's own storage and nothing it points to. That is enough while codegen_file holds
// it, because error and codegen are still null wherever that function can throw.
struct FreeRecord {
    void operator()(codegen_response_t* response) const { std::free(response); }
};

}  // namespace

std::string escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // The loop variable is unsigned because plain char may be signed: UTF-8 bytes from 0x80 up
    // would then be negative, fall below 0x20 and be dropped.
    for (unsigned char c : text) {
        if (c < 0x20) continue;  // control characters are dropped
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(static_cast<char>(c));
    }
    return escaped;
}

char* make_error_json(const char* message, int tag, const char* filename) {
    const std::string escaped_message = escape(message != nullptr ? message : "");
    const std::string escaped_name = escape(filename != nullptr ? filename : "");
    // The first pass writes nothing and returns the length without the terminator. The second pass
    // must get the same arguments, or the text would be cut off or the buffer too long.
    const int length = std::snprintf(nullptr, 0, kErrorTemplate, escaped_message.c_str(), tag,
                                     escaped_name.c_str());
    char* text = allocate_text(length);
    std::snprintf(text, static_cast<size_t>(length) + 1, kErrorTemplate, escaped_message.c_str(),
                  tag, escaped_name.c_str());
    return text;
}

codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag) {
    return codegen_file(filename, start_offset, duration, tag, DecoderSource::External);
}

codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag,
                                 DecoderSource decoder) {
    const double t0 = wall_clock_seconds();

    // Until it is handed out, the record is freed on every way out.
    std::unique_ptr<codegen_response_t, FreeRecord> response(
        static_cast<codegen_response_t*>(std::malloc(sizeof(codegen_response_t))));
    if (!response) throw std::bad_alloc();
    // malloc leaves the fields undefined, and make_json_string tests error first, so both pointers
    // are set before any return. On the error returns the other fields stay unset.
    response->error = nullptr;
    response->codegen = nullptr;

    // Only the number of samples counts: a decoder that wrote audio and then failed
    // still gives a fingerprint.
    std::unique_ptr<AudioStreamInput> source;
    if (decoder == DecoderSource::InProcess) {
        // A file the in-process source refuses goes to the program after all.
        source.reset(new_in_process_source());
        // A null source and a refused file both leave source empty, and that is the condition for
        // starting the external decoder below with the same offset and duration.
        if (source) {
            source->ProcessFile(filename, start_offset, duration);
            if (in_process_source_refused(source.get())) source.reset();
        }
    }
    if (!source) {
        source.reset(new (std::nothrow) FfmpegStreamInput());
        if (!source) {
            response->error = make_error_json("could not create decoder", tag, filename);
            return response.release();
        }
        source->ProcessFile(filename, start_offset, duration);
    }
    const int n = static_cast<int>(source->SampleCount());
    if (n <= 0) {
        response->error = make_error_json("could not decode", tag, filename);
        return response.release();
    }

    const double t1 = wall_clock_seconds();
    const double t2 = wall_clock_seconds();
    // When the constructor throws, new releases the object's storage itself.
    Codegen* codegen = new Codegen(source->Samples(), static_cast<unsigned int>(n), start_offset);
    const double t3 = wall_clock_seconds();

    // Decoding time runs from the start of the job, so it includes an in-process attempt that was
    // refused.
    response->decode_time = t1 - t0;
    response->samples_decoded = n;
    // The record's deleter does not delete codegen, so nothing between its creation and the
    // release below may throw.
    response->codegen = codegen;
    response->start_offset = start_offset;
    response->duration = duration;
    response->tag = tag;
    // Keeps the caller's pointer, not a copy: the name must stay alive until make_json_string has
    // read it.
    response->filename = filename;
    response->codegen_time = t3 - t2;

    source.reset();
    return response.release();
}

char* make_json_string(codegen_response_t* response) {
    // This test has to come first, since an error record has a null codegen and no usable file
    // name.
    if (response->error != nullptr) return response->error;

    const std::string name = escape(response->filename);
    const std::string code = response->codegen->CodeString();
    const int code_count = response->codegen->CodeCount();
    const double version = response->codegen->Version();
    const int length =
        std::snprintf(nullptr, 0, kSuccessTemplate, name.c_str(), response->samples_decoded,
                      response->duration, response->start_offset, version, response->codegen_time,
                      response->decode_time, code_count, code.c_str(), response->tag);
    char* text = allocate_text(length);
    std::snprintf(text, static_cast<size_t>(length) + 1, kSuccessTemplate, name.c_str(),
                  response->samples_decoded, response->duration, response->start_offset, version,
                  response->codegen_time, response->decode_time, code_count, code.c_str(),
                  response->tag);
    return text;
}
