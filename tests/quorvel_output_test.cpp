// The standard output of the quorvel program: the UTF-8 repair of what it prints, and
// the failure of the stream underneath turned into an OutputError.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "quorvel/utf8_output.h"

namespace {

using cli::OutputError;
using cli::Utf8OutputBuffer;
using cli::Utf8Repair;

const std::string R = "\xef\xbf\xbd";  // U+FFFD

// One replacement per maximal ill-formed part, as Unicode recommends (and Python's
// decoder with errors="replace" does); well-formed text unchanged.
TEST(Utf8Repair, KeepsUtf8AndReplacesEachIllFormedPart) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain {\"json\"}\n", "plain {\"json\"}\n"},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"a\xff"
         "b",
         "a" + R + "b"},
        {"\x80\xbf", R + R},                  // continuation bytes without a lead
        {"\xc0\xaf", R + R},                  // overlong two-byte form
        {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},          // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
        {"\xf5\x80", R + R},                  // never a lead byte
        {"\xe2\x82"
         "A",
         R + "A"},  // cut short, then a new character
        {"\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"end \xf0\x9f\x98", "end " + R},  // cut short at the end of the stream
    };
    for (const auto& c : cases) {
        Utf8Repair whole;
        std::string out;
        whole.Repair(c.in.data(), c.in.size(), out);
        whole.Finish(out);
        EXPECT_EQ(out, c.out) << c.in;
        // The same bytes a byte at a time: sequences split between writes are joined.
        Utf8Repair bytewise;
        std::string pieces;
        for (char ch : c.in) bytewise.Repair(&ch, 1, pieces);
        bytewise.Finish(pieces);
        EXPECT_EQ(pieces, c.out) << c.in;
    }
}

// A stream buffer that takes the first room bytes and then fails, as a full disk does.
class FullSink : public std::streambuf {
  public:
    explicit FullSink(size_t room) : room_(room) {}
    std::string taken;

  protected:
    std::streamsize xsputn(const char* bytes, std::streamsize size) override {
        const auto n = std::min<std::streamsize>(size, static_cast<std::streamsize>(room_));
        taken.append(bytes, static_cast<size_t>(n));
        room_ -= static_cast<size_t>(n);
        return n;
    }
    int_type overflow(int_type ch) override {
        const char byte = traits_type::to_char_type(ch);
        return xsputn(&byte, 1) == 1 ? ch : traits_type::eof();
    }
    int sync() override { return room_ > 0 ? 0 : -1; }

  private:
    size_t room_;
};

TEST(Utf8OutputBuffer, WritesTheRepairAndThrowsWhenTheSinkFails) {
    std::ostringstream sink;
    {
        Utf8OutputBuffer buffer(sink.rdbuf());
        std::ostream out(&buffer);
        out.exceptions(std::ios::badbit);
        out << "{\"name\":\"x\xe2\x82";
        out << "\xac\xff\"}" << '\n';
        out.flush();
        buffer.Finish();
    }
    EXPECT_EQ(sink.str(), "{\"name\":\"x\xe2\x82\xac" + R + "\"}\n");

    FullSink full(8);
    Utf8OutputBuffer buffer(&full);
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    EXPECT_NO_THROW(out << "12345678");
    EXPECT_THROW(out << "9", OutputError);
    EXPECT_EQ(full.taken, "12345678");
    EXPECT_THROW(buffer.Finish(), OutputError);  // and flushing it fails too
}

}  // namespace
