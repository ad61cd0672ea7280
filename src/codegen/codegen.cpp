// The Codegen constructor: runs the pipeline once over the caller's samples and keeps
// only the code string and the number of codes. It is the incremental pipeline fed with
// the whole buffer at once: the stages then work through the signal block by block while
// each block is in the cache, and hold no whole-length buffer of their own.
#include "codegen/codegen.h"

#include "codegen/codegen_stream.h"

Codegen::Codegen(const float* samples, unsigned int sample_count, int start_offset)
    : code_string(), code_count(0) {
    // The stream refuses a start offset past kMaxStartOffset when it is made, more than
    // kMaxSamples samples before it looks at any of them, and a buffer holding a NaN or an
    // infinity when it finishes.
    CodegenStream stream(start_offset);
    stream.Feed(samples, sample_count);
    stream.Finish();
    code_string = stream.CodeString();
    code_count = stream.CodeCount();
}
