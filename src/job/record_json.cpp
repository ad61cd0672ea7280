// The JSON record writer: the two record templates, filled in at their exact size.
#include "job/record_json.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "codegen/codegen.h"
#include "job/codegen_file.h"

namespace {

const char kSuccessTemplate[] =
    "{\"metadata\":{\"filename\":\"%s\", \"samples_decoded\":%d, \"given_duration\":%d, "
    "\"start_offset\":%d, \"version\":%2.2f, \"codegen_time\":%2.6f, \"decode_time\":%2.6f}, "
    "\"code_count\":%d, \"code\":\"%s\", \"tag\":%d}";

const char kErrorTemplate[] = "{\"error\":\"%s\", \"tag\":%d, \"metadata\":{\"filename\":\"%s\"}}";

// malloc'd buffer of exactly length + 1 bytes.
char* allocate_text(int length) {
    if (length < 0) throw std::bad_alloc();  // the text cannot be formatted at all
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) throw std::bad_alloc();
    return text;
}

}  // namespace

std::string escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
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
    const int length = std::snprintf(nullptr, 0, kErrorTemplate, escaped_message.c_str(), tag,
                                     escaped_name.c_str());
    char* text = allocate_text(length);
    std::snprintf(text, static_cast<size_t>(length) + 1, kErrorTemplate, escaped_message.c_str(),
                  tag, escaped_name.c_str());
    return text;
}

char* make_json_string(codegen_response_t* response) {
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
