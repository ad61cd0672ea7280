#include "job/code_records.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace match {

namespace {

// Just enough of a JSON value for the records: strings, numbers, objects, arrays and
// the three literals.
struct Value {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    const Value* Member(const std::string& key) const {
        for (const auto& member : members) {
            if (member.first == key) return &member.second;
        }
        return nullptr;
    }
};

class Parser {
  public:
    explicit Parser(const std::string& text) : text_(text) {}

    bool AtEnd() {
        SkipSpace();
        return at_ >= text_.size();
    }
    char Peek() {
        SkipSpace();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    void Expect(char ch) {
        if (Peek() != ch) Fail(std::string("expected '") + ch + "'");
        ++at_;
    }
    bool Take(char ch) {
        if (Peek() != ch) return false;
        ++at_;
        return true;
    }

    Value Parse(int depth = 0) {
        if (depth > 64) Fail("nested too deeply");
        Value value;
        const char ch = Peek();
        if (ch == '{') {
            ++at_;
            value.kind = Value::kObject;
            if (Take('}')) return value;
            do {
                if (Peek() != '"') Fail("expected a member name");
                std::string key = String();
                Expect(':');
                value.members.emplace_back(std::move(key), Parse(depth + 1));
            } while (Take(','));
            Expect('}');
        } else if (ch == '[') {
            ++at_;
            value.kind = Value::kArray;
            if (Take(']')) return value;
            do {
                value.items.push_back(Parse(depth + 1));
            } while (Take(','));
            Expect(']');
        } else if (ch == '"') {
            value.kind = Value::kString;
            value.text = String();
        } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
            const char* start = text_.c_str() + at_;
            char* end = nullptr;
            value.kind = Value::kNumber;
            value.number = std::strtod(start, &end);
            if (end == start) Fail("bad number");
            at_ += static_cast<size_t>(end - start);
        } else if (Word("true")) {
            value.kind = Value::kBool;
            value.number = 1;
        } else if (Word("false")) {
            value.kind = Value::kBool;
        } else if (Word("null")) {
            value.kind = Value::kNull;
        } else {
            Fail(at_ < text_.size() ? "unexpected character" : "unexpected end");
        }
        return value;
    }

    [[noreturn]] void Fail(const std::string& what) {
        throw JsonError("bad JSON at byte " + std::to_string(at_) + ": " + what);
    }

  private:
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    bool Word(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    static void PutUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    unsigned Hex4() {
        if (at_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = text_[at_++];
            code <<= 4;
            if (ch >= '0' && ch <= '9')
                code |= ch - '0';
            else if (ch >= 'a' && ch <= 'f')
                code |= ch - 'a' + 10;
            else if (ch >= 'A' && ch <= 'F')
                code |= ch - 'A' + 10;
            else
                Fail("bad \\u escape");
        }
        return code;
    }
    std::string String() {
        ++at_;  // the opening quote
        std::string out;
        while (true) {
            if (at_ >= text_.size()) Fail("unterminated string");
            const char ch = text_[at_++];
            if (ch == '"') return out;
            if (ch != '\\') {
                out.push_back(ch);
                continue;
            }
            if (at_ >= text_.size()) Fail("unterminated string");
            const char e = text_[at_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    unsigned code = Hex4();
                    if (code >= 0xD800 && code < 0xDC00 && text_.compare(at_, 2, "\\u") == 0) {
                        at_ += 2;
                        const unsigned low = Hex4();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    PutUtf8(out, code);
                    break;
                }
                default:
                    Fail("bad escape");
            }
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

CodeRecord RecordOf(const Value& value) {
    CodeRecord record;
    if (value.kind != Value::kObject) {
        record.error = "not a record";
        return record;
    }
    if (const Value* metadata = value.Member("metadata")) {
        if (const Value* name = metadata->Member("filename")) {
            if (name->kind == Value::kString) record.name = name->text;
        }
        if (const Value* samples = metadata->Member("samples_decoded")) {
            if (samples->kind == Value::kNumber) record.samples_decoded = samples->number;
        }
        if (const Value* start = metadata->Member("start_offset")) {
            if (start->kind == Value::kNumber) record.start_offset = start->number;
        }
    }
    if (const Value* error = value.Member("error")) {
        record.error = error->kind == Value::kString ? error->text : "error record";
        return record;
    }
    if (const Value* count = value.Member("code_count")) {
        if (count->kind == Value::kNumber) record.code_count = static_cast<long>(count->number);
    }
    const Value* code = value.Member("code");
    if (code == nullptr || code->kind != Value::kString) {
        record.error = "record without a code string";
        return record;
    }
    record.code = code->text;
    return record;
}

// The records of text; with strings set, a JSON string is a bare code string.
std::vector<CodeRecord> ReadRecords(const std::string& text, bool strings) {
    Parser parser(text);
    std::vector<CodeRecord> records;
    auto add = [&](const Value& value) {
        if (strings && value.kind == Value::kString) {
            CodeRecord record;
            record.name = std::to_string(records.size() + 1);
            record.code = value.text;
            records.push_back(std::move(record));
        } else {
            records.push_back(RecordOf(value));
        }
    };
    while (!parser.AtEnd()) {
        const Value value = parser.Parse();
        if (value.kind == Value::kArray) {
            for (const Value& item : value.items) add(item);
        } else {
            add(value);
        }
        parser.Take(',');
    }
    return records;
}

}  // namespace

std::vector<CodeRecord> ReadCodeRecords(const std::string& text) {
    return ReadRecords(text, false);
}

std::vector<CodeRecord> ReadCodeRecordsOrStrings(const std::string& text) {
    return ReadRecords(text, true);
}

}  // namespace match
