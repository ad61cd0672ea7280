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

// What a success record shows, the name already escaped.
struct SuccessFields {
    const std::string& name;
    int samples_decoded;
    int duration;
    int start_offset;
    double codegen_time;
    double decode_time;
    int code_count;
    const std::string& code;
    int tag;
};

// snprintf of a success record into size bytes at text.
int format_success(char* text, size_t size, const SuccessFields& f) {
    return std::snprintf(text, size, kSuccessTemplate, f.name.c_str(), f.samples_decoded,
                         f.duration, f.start_offset, Codegen::kVersion, f.codegen_time,
                         f.decode_time, f.code_count, f.code.c_str(), f.tag);
}

// snprintf of an error record into size bytes at text, message and name already escaped.
int format_error(char* text, size_t size, const std::string& message, int tag,
                 const std::string& name) {
    return std::snprintf(text, size, kErrorTemplate, message.c_str(), tag, name.c_str());
}

// The length of a record that format writes.
template <typename Format>
size_t record_length(Format format) {
    const int length = format(nullptr, 0);
    if (length < 0) throw std::bad_alloc();  // the text cannot be formatted at all
    return static_cast<size_t>(length);
}

// The record that format writes, in a malloc'd buffer of its exact size.
template <typename Format>
char* malloc_record(Format format) {
    const size_t length = record_length(format);
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) throw std::bad_alloc();
    format(text, length + 1);
    return text;
}

// The record that format writes, as a string.
template <typename Format>
std::string string_record(Format format) {
    const size_t length = record_length(format);
    std::string text(length + 1, '\0');
    format(&text[0], length + 1);
    text.resize(length);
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
    return malloc_record([&](char* text, size_t size) {
        return format_error(text, size, escaped_message, tag, escaped_name);
    });
}

char* make_json_string(codegen_response_t* response) {
    if (response->error != nullptr) return response->error;
    const std::string name = escape(response->filename);
    const std::string code = response->codegen->CodeString();
    const SuccessFields fields{name,
                               response->samples_decoded,
                               response->duration,
                               response->start_offset,
                               response->codegen_time,
                               response->decode_time,
                               response->codegen->CodeCount(),
                               code,
                               response->tag};
    return malloc_record(
        [&](char* text, size_t size) { return format_success(text, size, fields); });
}

std::string RecordJson(const FileJobResult& result) {
    const std::string name = escape(result.filename);
    if (result.error) {
        const std::string message = escape(*result.error);
        return string_record([&](char* text, size_t size) {
            return format_error(text, size, message, result.tag, name);
        });
    }
    const SuccessFields fields{name,
                               result.samples_decoded,
                               result.duration,
                               result.start_offset,
                               result.codegen_time,
                               result.decode_time,
                               result.code_count,
                               result.code_string,
                               result.tag};
    return string_record(
        [&](char* text, size_t size) { return format_success(text, size, fields); });
}
