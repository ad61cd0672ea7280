/*
 * Turns JSON text into fingerprint records for matching, and named metadata entries into name and
 * JSON pairs. Parser reads one value at a time into a tree of Value; RecordOf then picks the
 * fields out of the tree, and PutJson writes reference metadata back as compact JSON. Broken JSON
 * raises JsonError, while a well-formed value that is no usable record still yields a CodeRecord,
 * with the reason in its error. The public record readers share the loop in ReadRecords and differ
 * in whether bare strings count as codes and whether a fault throws or is returned with the
 * records before it.
 */
#include "job/code_records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "codegen/codegen.h"

namespace match {

namespace {

// Just enough of a JSON value for the records: strings, numbers, objects, arrays and
// the three literals.
struct Value {
    // A bool keeps its value in number, 1 or 0. A number also keeps its spelling in text, so that
    // messages and rewritten JSON show 4.10 as 4.10 and not as 4.1.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    // The first of duplicate keys wins. A value that is not an object has no members and gives
    // null, so callers may ask without checking the kind. The pointer is into this value and lasts
    // no longer than it.
    const Value* Member(const std::string& key) const {
        for (const auto& member : members) {
            if (member.first == key) return &member.second;
        }
        return nullptr;
    }
};

// A recursive descent parser with a single cursor, at_, which the methods move forward as they
// consume text. Faults leave through Fail as a JsonError.
class Parser {
  public:
    explicit Parser(const std::string& text) : text_(text) {}

    bool AtEnd() {
        SkipSpace();
        return at_ >= text_.size();
    }
    // The end of the text reads as a NUL, which matches no JSON token, so callers need no separate
    // end check before comparing.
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
        // Bounds the recursion here, and with it that of PutJson over the finished tree. The
        // outermost value has depth 0, so a value inside 64 containers is still read and one
        // inside 65 is refused.
        if (depth > 64) Fail("nested too deeply");
        Value value;
        const char ch = Peek();
        if (ch == '{') {
            ++at_;
            value.kind = Value::kObject;
            // The empty object has to be taken here, as the loop below demands a member each time
            // round. For the same reason a comma before the closing brace fails: after {"a":1, the
            // next character must be a quote.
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
            value.kind = Value::kNumber;
            value.text = Number();
            // Number has already checked the form, so strtod converts the whole text. A value too
            // large for a double, such as 1e999, becomes infinity.
            value.number = std::strtod(value.text.c_str(), nullptr);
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
        // A fault with the cursor at the end means that the text stopped too early rather than
        // being malformed. The flag is set before the throw because ReadRecords asks for it in its
        // handler.
        if (at_ >= text_.size()) ran_out_ = true;
        throw JsonError("bad JSON at byte " + std::to_string(at_) + ": " + what);
    }

    // The bytes read so far.
    size_t Position() const { return at_; }
    // Whether the last failure was the text ending inside a value.
    bool RanOut() const { return ran_out_; }

  private:
    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    // The text of a number in JSON's form (optional minus, integer part without leading
    // zeros, optional fraction and exponent); strtod alone would also take "inf", "nan"
    // and hexadecimal.
    std::string Number() {
        // Parse calls this only after Peek has seen a minus or a digit, so the cursor is inside
        // the text.
        const size_t start = at_;
        // Takes a run of digits and insists on at least one, which refuses a lone minus, "1." and
        // "1e".
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            if (at_ == from) Fail("bad number");
        };
        if (text_[at_] == '-') ++at_;
        // A leading zero ends the integer part. Of 012 only the 0 is taken and the 12 stays
        // unread, so inside an array or object the caller then fails on finding no comma or
        // closing bracket.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else {
            digits();
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            digits();
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            digits();
        }
        return text_.substr(start, at_ - start);
    }
    bool Word(const char* word) {
        const std::string w(word);
        // Text shorter than the word compares unequal, so no length check is needed. The cursor
        // stays put on a mismatch, which lets Parse try the next literal from the same place.
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Writes the shortest UTF-8 form of a code point. For 0x20AC the three-byte branch gives E2
    // (0xE0 | 2), 82 (0x80 | 2) and AC (0x80 | 0x2C). Surrogates must be replaced before the call,
    // since they would be encoded like any other value here.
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
        if (at_ + 4 > text_.size()) {
            // Set here because up to three bytes may remain, in which case the cursor is not at
            // the end and Fail would not take this for cut text.
            ran_out_ = true;
            Fail("short \\u escape");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = text_[at_++];
            // Each digit pushes the earlier ones up by four bits, so 20ac builds 0x2, 0x20, 0x20A
            // and then 0x20AC.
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
                        const size_t second = at_;
                        at_ += 2;
                        const unsigned low = Hex4();
                        if (low >= 0xDC00 && low < 0xE000) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            at_ = second;  // a lone high surrogate; the next escape is its own
                        }
                    }
                    // A surrogate without its other half stands for no character, and
                    // UTF-8 has no form for it: it becomes the replacement character.
                    if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
                    PutUtf8(out, code);
                    break;
                }
                default:
                    Fail("bad escape");
            }
        }
    }

    // Only a reference, so the text must outlive the parser.
    const std::string& text_;
    // The next byte to read. It never passes text_.size(), which the compare calls rely on, as
    // they throw for a position beyond the end.
    size_t at_ = 0;
    bool ran_out_ = false;
};

// The JSON text of a value that a message quotes: numbers as written, the literals by
// name, other kinds by their kind.
std::string Shown(const Value& value) {
    switch (value.kind) {
        case Value::kNull:
            return "null";
        case Value::kBool:
            return value.number != 0 ? "true" : "false";
        case Value::kNumber:
            return value.text;
        case Value::kString:
            return "a string";
        case Value::kArray:
            return "an array";
        case Value::kObject:
            return "an object";
    }
    return "";
}

// A string as JSON: the quote, the backslash and control characters escaped, every
// other byte as it is.
void PutString(std::string& out, const std::string& text) {
    out.push_back('"');
    for (const char ch : text) {
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ch));
            out += escape;
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// The JSON text of value without white space: numbers as written, strings as read (an
// escape written as the character it stands for, a lone surrogate as U+FFFD).
void PutJson(std::string& out, const Value& value) {
    switch (value.kind) {
        case Value::kString:
            PutString(out, value.text);
            return;
        case Value::kArray:
            out.push_back('[');
            for (size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0) out.push_back(',');
                PutJson(out, value.items[i]);
            }
            out.push_back(']');
            return;
        case Value::kObject:
            out.push_back('{');
            // Members go out in the order read, duplicates included.
            for (size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) out.push_back(',');
                PutString(out, value.members[i].first);
                out.push_back(':');
                PutJson(out, value.members[i].second);
            }
            out.push_back('}');
            return;
        default:
            // Null, booleans and numbers remain, and for these Shown gives their JSON text.
            out += Shown(value);
    }
}

// The reference metadata of a record or an entry: the JSON text of an object of at most
// kMaxReferenceMetadataBytes, or what is wrong with it (in problem).
std::string ReferenceMetadata(const Value& value, const std::string& what, std::string& problem) {
    // On success problem is left untouched, so callers pass it in empty and test it afterwards.
    if (value.kind != Value::kObject) {
        problem = what + " is " + Shown(value) + ", not an object";
        return "";
    }
    std::string text;
    PutJson(text, value);
    // The limit applies to the rewritten text, so white space between the tokens of the input does
    // not count towards it.
    if (text.size() > kMaxReferenceMetadataBytes) {
        problem = what + " is " + std::to_string(text.size()) + " bytes of JSON, more than " +
                  std::to_string(kMaxReferenceMetadataBytes);
        return "";
    }
    return text;
}

// Why the metadata and counts of a record with a code string cannot be used, or "".
// quorvel-codegen writes the version as 4.12 and the start offset and code count as
// integers; records made by hand may leave out everything but the file name.
std::string MetadataProblem(const Value& value, CodeRecord& record) {
    // Metadata that is not an object has no members and so ends as a missing filename. The checks
    // store start_offset and code_count in record as they pass, so a record refused by a later
    // check may already hold the earlier value.
    const Value* metadata = value.Member("metadata");
    const Value* name = metadata != nullptr ? metadata->Member("filename") : nullptr;
    if (name == nullptr) return "record without a metadata.filename";
    if (name->kind != Value::kString)
        return "metadata.filename is " + Shown(*name) + ", not a string";
    if (name->text.empty()) return "metadata.filename is empty";
    if (const Value* version = metadata->Member("version")) {
        // Compared as numbers, not as text: 4.120 is the same as 4.12, but the string "4.12" is
        // refused. A missing version is accepted.
        if (version->kind != Value::kNumber || version->number != Codegen::kVersion) {
            char expected[32];
            std::snprintf(expected, sizeof expected, "%.2f", Codegen::kVersion);
            return "metadata.version is " + Shown(*version) + ", not " + expected +
                   ": codes of another version cannot be matched with these";
        }
    }
    if (const Value* start = metadata->Member("start_offset")) {
        char range[96];
        std::snprintf(range, sizeof range, "a number of seconds from %.3f to %.3f",
                      -kMaxStartOffsetSeconds, kMaxStartOffsetSeconds);
        if (start->kind != Value::kNumber || !std::isfinite(start->number) ||
            std::fabs(start->number) > kMaxStartOffsetSeconds) {
            return "metadata.start_offset is " + Shown(*start) + ", not " + range;
        }
        record.start_offset = start->number;
    }
    if (const Value* count = value.Member("code_count")) {
        // The range is checked before the cast below, because converting a double that does not
        // fit the integer type is undefined. Whole numbers in any spelling pass, such as 3.0 or
        // 3e2.
        if (count->kind != Value::kNumber || !(count->number >= 0) ||
            count->number > std::numeric_limits<int>::max() ||
            count->number != std::floor(count->number)) {
            return "code_count is " + Shown(*count) + ", not a count of codes";
        }
        record.code_count = static_cast<long>(count->number);
    }
    return "";
}

// Content faults go into record.error instead of being thrown, so that one bad record does not
// stop the reading of the others.
CodeRecord RecordOf(const Value& value) {
    CodeRecord record;
    if (value.kind != Value::kObject) {
        record.error = "not a record";
        return record;
    }
    // Name and sample count are read before anything can be refused, so an error record still says
    // which file it is about. Values of the wrong kind are passed over here.
    if (const Value* metadata = value.Member("metadata")) {
        if (const Value* name = metadata->Member("filename")) {
            if (name->kind == Value::kString) record.name = name->text;
        }
        if (const Value* samples = metadata->Member("samples_decoded")) {
            if (samples->kind == Value::kNumber) record.samples_decoded = samples->number;
        }
    }
    if (const Value* error = value.Member("error")) {
        record.error = error->kind == Value::kString ? error->text : "error record";
        return record;
    }
    const Value* code = value.Member("code");
    if (code == nullptr || code->kind != Value::kString) {
        record.error = "record without a code string";
        return record;
    }
    record.error = MetadataProblem(value, record);
    if (!record.error.empty()) return record;
    if (const Value* reference = value.Member("reference")) {
        record.reference = ReferenceMetadata(*reference, "reference", record.error);
        if (!record.error.empty()) return record;
    }
    // Assigned last, so a record refused above carries no code.
    record.code = code->text;
    return record;
}

// Reads the records of text into read, up to its end or the first fault; with strings
// set, a JSON string is a bare code string named by its place.
void ReadRecords(const std::string& text, bool strings, CodeRecordsRead& read) {
    // The top level may mix single records and arrays of records, following one another with or
    // without a comma.
    Parser parser(text);
    auto add = [&](const Value& value) {
        if (strings && value.kind == Value::kString) {
            CodeRecord record;
            // Places count from 1 over everything read so far, across arrays: a string after two
            // records is named "3".
            record.name = std::to_string(read.records.size() + 1);
            record.code = value.text;
            read.records.push_back(std::move(record));
        } else {
            read.records.push_back(RecordOf(value));
        }
    };
    try {
        while (!parser.AtEnd()) {
            if (parser.Peek() == '[') {
                // The records of an array one at a time, so that those before a fault
                // are kept.
                parser.Expect('[');
                if (!parser.Take(']')) {
                    do {
                        // Starts at depth 1 because the enclosing bracket was consumed here and
                        // not by Parse.
                        add(parser.Parse(1));
                        // Moved on after each complete element, so after a fault it still marks
                        // the end of the last record kept.
                        read.read_bytes = parser.Position();
                    } while (parser.Take(','));
                    parser.Expect(']');
                }
            } else {
                add(parser.Parse());
            }
            read.read_bytes = parser.Position();
            parser.Take(',');
        }
        // Reaching the end counts trailing white space and a last comma as read too.
        read.read_bytes = text.size();
    } catch (const JsonError& error) {
        // Only JSON faults end up in the result; other exceptions, such as a failed allocation, go
        // on to the caller.
        read.fault = error.what();
        read.cut = parser.RanOut();
    }
}

// All or nothing: a fault anywhere discards the records before it and is thrown again with the
// same message.
std::vector<CodeRecord> ReadWhole(const std::string& text, bool strings) {
    CodeRecordsRead read;
    ReadRecords(text, strings, read);
    if (!read.fault.empty()) throw JsonError(read.fault);
    // The move is needed because a member of a local variable is not moved by itself on return;
    // without it the records would be copied.
    return std::move(read.records);
}

}  // namespace

// A bare string is no record here and comes back as one whose error is "not a record".
std::vector<CodeRecord> ReadCodeRecords(const std::string& text) { return ReadWhole(text, false); }

std::vector<CodeRecord> ReadCodeRecordsOrStrings(const std::string& text) {
    return ReadWhole(text, true);
}

// Does not throw for broken JSON: the caller must look at fault, cut and read_bytes to learn
// whether and where the reading stopped.
CodeRecordsRead ReadCompleteCodeRecords(const std::string& text) {
    CodeRecordsRead read;
    ReadRecords(text, false, read);
    return read;
}

// Stricter than the record readers: the first unusable entry throws and no entries are returned.
// Entries are objects one after another; an enclosing array or a comma between them is refused.
// Repeated names are kept, in order.
std::vector<std::pair<std::string, std::string>> ReadNamedMetadata(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    Parser parser(text);
    while (!parser.AtEnd()) {
        const Value value = parser.Parse();
        // Each earlier entry was added to the list, so its size plus one is the place of this one,
        // counted from 1.
        const std::string entry = "entry " + std::to_string(entries.size() + 1);
        if (value.kind != Value::kObject) throw JsonError(entry + " is not an object");
        const Value* name = value.Member("name");
        if (name == nullptr || name->kind != Value::kString || name->text.empty()) {
            throw JsonError(entry + " has no name (a string)");
        }
        const Value* metadata = value.Member("metadata");
        if (metadata == nullptr) throw JsonError(entry + " (" + name->text + ") has no metadata");
        std::string problem;
        std::string json = ReferenceMetadata(*metadata, "metadata", problem);
        if (!problem.empty()) throw JsonError(entry + " (" + name->text + "): " + problem);
        entries.emplace_back(name->text, std::move(json));
    }
    return entries;
}

}  // namespace match
