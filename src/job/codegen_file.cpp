// The file job: decoder source, the pipeline fed as the decoder runs, and timings; and
// its exported form.
#include "job/codegen_file.h"

#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "codegen/codegen.h"
#include "input/ffmpeg_stream_input.h"
#include "input/in_process_decoder.h"
#include "job/pipeline_feed.h"

// Gives the exported record its Codegen, holding the codes the job made.
class FileJobCodegen {
  public:
    static Codegen* Make(std::string code_string, int code_count) {
        return new Codegen(std::move(code_string), code_count);
    }
};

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

FileJobResult RunFileJob(const char* filename, int start_offset, int duration, int tag,
                         DecoderSource decoder) {
    const double t0 = wall_clock_seconds();
    FileJobResult result;
    result.filename = filename;
    result.start_offset = start_offset;
    result.duration = duration;
    result.tag = tag;

    // The pipeline runs on the samples as they are decoded, on this thread, while the
    // decoder works elsewhere: the external decoder in its own process, writing ahead
    // into a pipe enlarged to 1 MB where the system allows (47 s of audio, against well
    // under a millisecond of pipeline work per 10-second block), and the in-process one
    // on a decoding thread of its own, a queue of frames ahead of the conversion here. A
    // further thread for the pipeline only adds a hand-over: tried for the in-process
    // decoder (blocks of 3 s through a queue of 4), a 30-minute job on two cores took 5
    // to 10 % longer. Only the number of samples counts: a decoder that wrote audio and
    // then failed still gives a fingerprint.
    std::unique_ptr<PipelineFeed> feed;
    if (decoder == DecoderSource::InProcess) {
        std::unique_ptr<AudioStreamInput> source(new_in_process_source());
        if (source) {
            feed.reset(new PipelineFeed(start_offset));
            source->StreamFile(filename, start_offset, duration, feed.get());
            // A file the in-process source refuses, wherever in the file it finds the
            // reason, goes to the program after all: what was fed is dropped with its
            // stream, and the program's samples go to a new one from the start.
            if (in_process_source_refused(source.get())) feed.reset();
        }
    }
    if (!feed) {
        std::unique_ptr<AudioStreamInput> source(new (std::nothrow) FfmpegStreamInput());
        if (!source) {
            result.error = "could not create decoder";
            return result;
        }
        feed.reset(new PipelineFeed(start_offset));
        source->StreamFile(filename, start_offset, duration, feed.get());
    }
    const double t1 = wall_clock_seconds();

    const int n = static_cast<int>(feed->SampleCount());
    if (n <= 0) {
        result.error = "could not decode";
        return result;
    }
    // A refusal of the pipeline ("File was too big") is thrown here, once the decoder has
    // ended, as when the pipeline ran over the whole decoded signal.
    feed->Finish();

    result.decode_time = t1 - t0;
    result.codegen_time = feed->PipelineSeconds();
    result.samples_decoded = n;
    result.code_string = feed->TakeCodeString();
    result.code_count = feed->CodeCount();
    return result;
}

codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag) {
    return codegen_file(filename, start_offset, duration, tag, DecoderSource::External);
}

codegen_response_t* codegen_file(char* filename, int start_offset, int duration, int tag,
                                 DecoderSource decoder) {
    // Until it is handed out, the record is freed on every way out.
    std::unique_ptr<codegen_response_t, FreeRecord> response(
        static_cast<codegen_response_t*>(std::malloc(sizeof(codegen_response_t))));
    if (!response) throw std::bad_alloc();
    response->error = nullptr;
    response->codegen = nullptr;

    FileJobResult result = RunFileJob(filename, start_offset, duration, tag, decoder);
    if (result.error) {
        response->error = make_error_json(result.error->c_str(), tag, filename);
        return response.release();
    }
    response->codegen = FileJobCodegen::Make(std::move(result.code_string), result.code_count);
    response->filename = filename;
    response->start_offset = start_offset;
    response->duration = duration;
    response->tag = tag;
    response->decode_time = result.decode_time;
    response->codegen_time = result.codegen_time;
    response->samples_decoded = result.samples_decoded;
    return response.release();
}
