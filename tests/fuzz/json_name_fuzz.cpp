// Fuzz target: escape, make_error_json and make_json_string over arbitrary file names.
// Each text is read back by a strict JSON parser written here: the escaped name must
// be a valid JSON string body, and every record a valid JSON object with exactly the
// documented members, whose "filename" parses back to the name with its control bytes
// (0x00 to 0x1F) dropped. The parser checks the grammar byte by byte and passes bytes
// from 0x80 up through unchanged, as escape does: whether a name is valid UTF-8 is the
// caller's matter.
// The first 24 bytes (when present) also give the tag, offset, duration and the two
// timings of the success record; the name is always the whole input.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codegen/codegen.h"
#include "fuzz_check.h"
#include "job/codegen_file.h"
#include "test_signals.h"

namespace {

// A parsed JSON value: the subset of JSON the records use (objects, strings, numbers),
// everything else is refused. Object members keep their order.
struct Value {
    enum Kind { kObject, kString, kNumber } kind;
    std::string text;  // string contents, or the number exactly as written
    std::vector<std::pair<std::string, Value>> members;
};

class StrictParser {
  public:
    explicit StrictParser(const std::string& text) : text_(text) {}

    // The whole text as one value, with nothing but white space around it.
    bool ParseDocument(Value* value) {
        SkipSpace();
        if (!ParseValue(value, 0)) return false;
        SkipSpace();
        return at_ == text_.size();
    }
    // The whole text as the body of a string (the part between the quotes).
    bool ParseStringBody(std::string* out) {
        const std::string quoted = "\"" + text_ + "\"";
        StrictParser inner(quoted);
        return inner.ParseString(out) && inner.at_ == quoted.size();
    }

  private:
    bool ParseValue(Value* value, int depth) {
        if (depth > 8 || at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') return ParseObject(value, depth);
        if (c == '"') {
            value->kind = Value::kString;
            return ParseString(&value->text);
        }
        value->kind = Value::kNumber;
        return ParseNumber(&value->text);
    }

    bool ParseObject(Value* value, int depth) {
        value->kind = Value::kObject;
        ++at_;  // {
        SkipSpace();
        if (Peek('}')) return ++at_, true;
        for (;;) {
            std::string key;
            SkipSpace();
            if (!ParseString(&key)) return false;
            SkipSpace();
            if (!Peek(':')) return false;
            ++at_;
            SkipSpace();
            Value member;
            if (!ParseValue(&member, depth + 1)) return false;
            value->members.emplace_back(key, member);
            SkipSpace();
            if (Peek('}')) return ++at_, true;
            if (!Peek(',')) return false;
            ++at_;
        }
    }

    bool ParseString(std::string* out) {
        if (!Peek('"')) return false;
        ++at_;
        for (;;) {
            if (at_ >= text_.size()) return false;
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // control bytes must be escaped in JSON
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out->push_back('"');
                    break;
                case '\\':
                    out->push_back('\\');
                    break;
                case '/':
                    out->push_back('/');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    // Only code points below 0x80 are kept as such; the names never use
                    // this form, so anything else is recorded as a marker that cannot
                    // match a name.
                    if (at_ + 4 > text_.size()) return false;
                    unsigned value = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = text_[at_++];
                        value <<= 4;
                        if (h >= '0' && h <= '9')
                            value |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            value |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            value |= static_cast<unsigned>(h - 'A' + 10);
                        else
                            return false;
                    }
                    out->append(value < 0x80 ? std::string(1, static_cast<char>(value))
                                             : std::string("\\u?"));
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool ParseNumber(std::string* out) {
        const size_t start = at_;
        if (Peek('-')) ++at_;
        if (Peek('0')) {
            ++at_;
        } else if (Digit()) {
            while (Digit()) ++at_;
        } else {
            return false;
        }
        if (Peek('.')) {
            ++at_;
            if (!Digit()) return false;
            while (Digit()) ++at_;
        }
        if (Peek('e') || Peek('E')) {
            ++at_;
            if (Peek('+') || Peek('-')) ++at_;
            if (!Digit()) return false;
            while (Digit()) ++at_;
        }
        *out = text_.substr(start, at_ - start);
        return true;
    }

    bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool Digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    const std::string& text_;
    size_t at_ = 0;
};

Value Parse(const char* text) {
    Value value;
    FUZZ_CHECK(StrictParser(text).ParseDocument(&value), "not valid JSON: %s", text);
    FUZZ_CHECK(value.kind == Value::kObject, "not an object: %s", text);
    return value;
}

// Checks that object holds exactly the members named, in this order, and returns them.
const std::vector<std::pair<std::string, Value>>& Members(const Value& object,
                                                          const std::vector<std::string>& keys) {
    FUZZ_CHECK(object.kind == Value::kObject, "not an object");
    FUZZ_CHECK(object.members.size() == keys.size(), "%zu members, expected %zu",
               object.members.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        FUZZ_CHECK(object.members[i].first == keys[i], "member %zu is \"%s\", expected \"%s\"", i,
                   object.members[i].first.c_str(), keys[i].c_str());
    }
    return object.members;
}

void ExpectString(const Value& value, const std::string& expected, const char* what) {
    FUZZ_CHECK(value.kind == Value::kString && value.text == expected, "%s differs", what);
}

void ExpectNumber(const Value& value, const std::string& expected, const char* what) {
    FUZZ_CHECK(value.kind == Value::kNumber && value.text == expected, "%s is %s, expected %s",
               what, value.text.c_str(), expected.c_str());
}

void ExpectNumber(const Value& value, double expected, const char* what) {
    FUZZ_CHECK(value.kind == Value::kNumber, "%s is not a number", what);
    const double read = std::strtod(value.text.c_str(), nullptr);
    FUZZ_CHECK(std::fabs(read - expected) <= 5e-7 + std::fabs(expected) * 1e-15,
               "%s is %s, expected %.9g", what, value.text.c_str(), expected);
}

std::string WithoutControlBytes(const std::string& name) {
    std::string kept;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20) kept.push_back(c);
    return kept;
}

template <typename T>
T Field(const uint8_t* data, size_t size, size_t at) {
    T value{};
    if (at + sizeof value <= size) std::memcpy(&value, data + at, sizeof value);
    return value;
}

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};

// A Codegen with a non-empty code string, made once.
const Codegen& SampleCodegen() {
    static const Codegen* const codegen = [] {
        const std::vector<float> music = test_signals::Music(2 * 11025);
        return new Codegen(music.data(), static_cast<unsigned int>(music.size()), 0);
    }();
    return *codegen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string expected = WithoutControlBytes(name);

    // escape alone: a valid string body for every byte sequence, NUL bytes included.
    std::string unescaped;
    FUZZ_CHECK(StrictParser(escape(name)).ParseStringBody(&unescaped),
               "escape gave an invalid JSON string body");
    FUZZ_CHECK(unescaped == expected, "the escaped name does not read back to the name");

    // The records take the name as a C string, so it ends at its first NUL byte.
    const std::string c_name = name.substr(0, name.find('\0'));
    const std::string c_expected = WithoutControlBytes(c_name);
    const int tag = Field<int32_t>(data, size, 0);
    const int start_offset = Field<int32_t>(data, size, 4);
    const int duration = Field<int32_t>(data, size, 8);
    double decode_time = Field<double>(data, size, 12);
    // The timings are differences of wall-clock readings: finite, possibly negative or
    // large after a clock step.
    if (!std::isfinite(decode_time)) decode_time = 0.0;
    const double codegen_time = static_cast<double>(Field<int32_t>(data, size, 20)) * 1e-3;

    std::unique_ptr<char, FreeText> error(make_error_json("could not decode", tag, c_name.c_str()));
    {
        const Value record = Parse(error.get());
        const auto& members = Members(record, {"error", "tag", "metadata"});
        ExpectString(members[0].second, "could not decode", "error");
        ExpectNumber(members[1].second, std::to_string(tag), "tag");
        ExpectString(Members(members[2].second, {"filename"})[0].second, c_expected, "filename");
    }

    std::string name_copy = c_name;
    codegen_response_t response;
    response.error = nullptr;
    response.filename = &name_copy[0];
    response.start_offset = start_offset;
    response.duration = duration;
    response.tag = tag;
    response.decode_time = decode_time;
    response.codegen_time = codegen_time;
    response.samples_decoded = static_cast<int>(size) + 1;
    response.codegen = const_cast<Codegen*>(&SampleCodegen());
    std::unique_ptr<char, FreeText> json(make_json_string(&response));
    {
        const Value record = Parse(json.get());
        const auto& members = Members(record, {"metadata", "code_count", "code", "tag"});
        const auto& metadata =
            Members(members[0].second, {"filename", "samples_decoded", "given_duration",
                                        "start_offset", "version", "codegen_time", "decode_time"});
        ExpectString(metadata[0].second, c_expected, "filename");
        ExpectNumber(metadata[1].second, std::to_string(response.samples_decoded),
                     "samples_decoded");
        ExpectNumber(metadata[2].second, std::to_string(duration), "given_duration");
        ExpectNumber(metadata[3].second, std::to_string(start_offset), "start_offset");
        ExpectNumber(metadata[4].second, "4.12", "version");
        ExpectNumber(metadata[5].second, codegen_time, "codegen_time");
        ExpectNumber(metadata[6].second, decode_time, "decode_time");
        ExpectNumber(members[1].second, std::to_string(SampleCodegen().CodeCount()), "code_count");
        ExpectString(members[2].second, SampleCodegen().CodeString(), "code");
        ExpectNumber(members[3].second, std::to_string(tag), "tag");
    }

    // An error record's JSON text is its own error text.
    response.error = error.get();
    FUZZ_CHECK(make_json_string(&response) == error.get(), "error record text was copied");
    return 0;
}
