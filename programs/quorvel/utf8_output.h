// The standard output of the quorvel program: everything it prints is UTF-8, so that its
// JSON lines stay JSON whatever bytes the names hold (a file name is bytes, and an index
// keeps the names as they were given), and a write that fails stops the program with
// its own message instead of being lost.
#ifndef QUORVEL_PROGRAMS_QUORVEL_UTF8_OUTPUT_H
#define QUORVEL_PROGRAMS_QUORVEL_UTF8_OUTPUT_H

#include <stdexcept>
#include <streambuf>
#include <string>

namespace cli {

// Repairs a stream of bytes into UTF-8: well-formed sequences pass unchanged, and each
// maximal part of an ill-formed one (a stray continuation byte, a sequence cut short,
// an overlong form, a surrogate, a value beyond U+10FFFF) becomes U+FFFD, as Unicode
// recommends. A sequence split between two calls of Repair is joined.
class Utf8Repair {
  public:
    // The repaired form of the next bytes of the stream, appended to out.
    void Repair(const char* bytes, size_t size, std::string& out);
    // The end of the stream: a sequence left unfinished becomes U+FFFD.
    void Finish(std::string& out);

  private:
    unsigned char pending_[4] = {};
    int pending_size_ = 0;
    int needed_ = 0;             // bytes of the pending sequence, lead byte included
    unsigned char low_ = 0x80;   // the range of the next continuation byte: the second
    unsigned char high_ = 0xBF;  // byte's range depends on the lead byte
};

// A write to standard output that failed; what() says why (strerror of the failure).
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A stream buffer that writes the UTF-8 repair of what it is given to another stream
// buffer, and throws OutputError when that one fails to take the bytes or to flush. An
// ostream over it with exceptions(badbit) passes the OutputError on to its writer.
class Utf8OutputBuffer : public std::streambuf {
  public:
    explicit Utf8OutputBuffer(std::streambuf* sink) : sink_(sink) {}
    // Ends the stream (see Utf8Repair::Finish) and flushes the sink.
    void Finish();

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* bytes, std::streamsize size) override;
    int sync() override;

  private:
    void Write(const std::string& bytes);
    std::streambuf* sink_;
    Utf8Repair repair_;
    std::string repaired_;
};

}  // namespace cli

#endif
