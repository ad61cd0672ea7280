// The file job as it ran when the pipeline waited for the whole decoded signal: the
// source decodes the file into one buffer, then Codegen runs over it. Tests compare the
// records of the job, which feeds the pipeline while the decoder runs, with these.
#ifndef QUORVEL_TESTS_WHOLE_BUFFER_JOB_H
#define QUORVEL_TESTS_WHOLE_BUFFER_JOB_H

#include <stdexcept>
#include <string>

#include "codegen/codegen.h"
#include "input/audio_stream_input.h"
#include "job/codegen_file.h"
#include "job/record_json.h"

// The record of a job over the samples a source has decoded (timings 0), or "thrown: "
// and the message of the pipeline's failure.
inline std::string WholeBufferRecord(const AudioStreamInput& source, const std::string& name,
                                     int start_offset, int duration, int tag) {
    FileJobResult result;
    result.filename = name;
    result.start_offset = start_offset;
    result.duration = duration;
    result.tag = tag;
    const int n = static_cast<int>(source.SampleCount());
    if (n <= 0) {
        result.error = "could not decode";
        return RecordJson(result);
    }
    try {
        const Codegen codegen(source.Samples(), static_cast<unsigned int>(n), start_offset);
        result.samples_decoded = n;
        result.code_string = codegen.CodeString();
        result.code_count = codegen.CodeCount();
    } catch (const std::runtime_error& error) {
        return std::string("thrown: ") + error.what();
    }
    return RecordJson(result);
}

// The record RunFileJob gives, its timings set to 0, or "thrown: " and its failure.
inline std::string StreamedRecord(const std::string& name, int start_offset, int duration, int tag,
                                  DecoderSource decoder) {
    try {
        FileJobResult result = RunFileJob(name.c_str(), start_offset, duration, tag, decoder);
        result.decode_time = 0.0;
        result.codegen_time = 0.0;
        return RecordJson(result);
    } catch (const std::runtime_error& error) {
        return std::string("thrown: ") + error.what();
    }
}

#endif
