#include "quorvel/utf8_output.h"

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

void Utf8Repair::Repair(const char* bytes, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (pending_size_ > 0) {
            if (byte >= low_ && byte <= high_) {
                pending_[pending_size_++] = byte;
                low_ = 0x80;
                high_ = 0xBF;
                if (pending_size_ == needed_) {
                    out.append(reinterpret_cast<const char*>(pending_), pending_size_);
                    pending_size_ = 0;
                }
                continue;
            }
            // The sequence so far is one ill-formed part; this byte starts anew.
            out += kReplacement;
            pending_size_ = 0;
        }
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        // The lead bytes of the well-formed sequences (Unicode's table of them), with the
        // range of the byte after each: E0 and F0 exclude the overlong forms, ED the
        // surrogates, F4 the values beyond U+10FFFF.
        low_ = 0x80;
        high_ = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 3;
            if (byte == 0xE0) low_ = 0xA0;
            if (byte == 0xED) high_ = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 4;
            if (byte == 0xF0) low_ = 0x90;
            if (byte == 0xF4) high_ = 0x8F;
        } else {
            out += kReplacement;  // 80 to C1, F5 to FF: never in UTF-8
            continue;
        }
        pending_[0] = byte;
        pending_size_ = 1;
    }
}

void Utf8Repair::Finish(std::string& out) {
    if (pending_size_ > 0) out += kReplacement;
    pending_size_ = 0;
}

void Utf8OutputBuffer::Write(const std::string& bytes) {
    if (bytes.empty()) return;
    errno = 0;
    const auto size = static_cast<std::streamsize>(bytes.size());
    if (sink_->sputn(bytes.data(), size) != size) {
        throw OutputError(errno != 0 ? std::strerror(errno) : "the write failed");
    }
}

std::streambuf::int_type Utf8OutputBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char byte = traits_type::to_char_type(ch);
    xsputn(&byte, 1);
    return ch;
}

std::streamsize Utf8OutputBuffer::xsputn(const char* bytes, std::streamsize size) {
    repaired_.clear();
    repair_.Repair(bytes, static_cast<size_t>(size), repaired_);
    Write(repaired_);
    return size;
}

int Utf8OutputBuffer::sync() {
    errno = 0;
    if (sink_->pubsync() == -1) {
        throw OutputError(errno != 0 ? std::strerror(errno) : "flushing failed");
    }
    return 0;
}

void Utf8OutputBuffer::Finish() {
    repaired_.clear();
    repair_.Finish(repaired_);
    Write(repaired_);
    sync();
}

}  // namespace cli
