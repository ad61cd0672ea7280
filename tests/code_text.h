// Test helpers that undo a code string: URL-safe base64 back to the zlib stream, and
// the stream inflated back to the hexadecimal code text.
#ifndef QUORVEL_TESTS_CODE_TEXT_H
#define QUORVEL_TESTS_CODE_TEXT_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "codegen/base64.h"

// The zlib stream inside a code string: the URL-safe alphabet mapped back to the
// standard one, then decoded.
inline std::string StreamOf(const std::string& code_string) {
    std::string standard = code_string;
    for (char& ch : standard) {
        if (ch == '-') ch = '+';
        if (ch == '_') ch = '/';
    }
    return base64_decode(standard);
}

// Inflates one complete zlib stream; fails the test if the bytes are not exactly that.
inline std::string Inflate(const std::string& stream_bytes) {
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data()));
    stream.avail_in = static_cast<uInt>(stream_bytes.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[65536];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&stream);
    return out;
}

// The code text of a code string.
inline std::string CodeText(const std::string& code_string) {
    return Inflate(StreamOf(code_string));
}

#endif
