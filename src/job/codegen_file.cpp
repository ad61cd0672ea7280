// The file job: decoder source, Codegen pipeline and timings.
#include "job/codegen_file.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "codegen/codegen.h"
#include "input/ffmpeg_stream_input.h"
#include "input/in_process_decoder.h"

namespace {

// Current wall-clock time in seconds.
double wall_clock_seconds() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-06;
}

struct FreeRecord {
    void operator()(codegen_response_t* response) const { std::free(response); }
};

}  // namespace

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
    response->error = nullptr;
    response->codegen = nullptr;

    // Only the number of samples counts: a decoder that wrote audio and then failed
    // still gives a fingerprint.
    std::unique_ptr<AudioStreamInput> source;
    if (decoder == DecoderSource::InProcess) {
        // A file the in-process source refuses goes to the program after all.
        source.reset(new_in_process_source());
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

    response->decode_time = t1 - t0;
    response->samples_decoded = n;
    response->codegen = codegen;
    response->start_offset = start_offset;
    response->duration = duration;
    response->tag = tag;
    response->filename = filename;
    response->codegen_time = t3 - t2;

    source.reset();
    return response.release();
}
