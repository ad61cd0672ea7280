// FakeDecoder: a temporary directory holding an executable shell script named `ffmpeg`
// with a body of the test's choosing, for tests that must control the decoder program.
// The body can record its arguments NUL-separated (RecordArguments) and print a PCM file
// of the directory (PrintFile); the directory and all it holds are removed on destruction.
// TempDirectory is the bare temporary directory, for the audio files of a test.
#ifndef QUORVEL_TESTS_FAKE_DECODER_H
#define QUORVEL_TESTS_FAKE_DECODER_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it on destruction.
// The values as signed 16-bit little-endian PCM bytes.
inline std::string PcmBytes(const std::vector<int16_t>& values) {
    std::string bytes;
    for (int16_t v : values) {
        const uint16_t u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

// A mono 16-bit WAV file at 11025 Hz holding the PCM bytes.
inline std::string Wav(const std::string& pcm) {
    std::string wav = "RIFF";
    const auto word = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    word(36 + static_cast<uint32_t>(pcm.size()), 4);
    wav += "WAVEfmt ";
    word(16, 4), word(1, 2), word(1, 2), word(11025, 4), word(22050, 4), word(2, 2), word(16, 2);
    wav += "data";
    word(static_cast<uint32_t>(pcm.size()), 4);
    return wav + pcm;
}

// A WAV file of float samples, clipped to full scale and rounded to 16 bits.
inline std::string WavOf(const std::vector<float>& samples) {
    std::vector<int16_t> pcm;
    for (float v : samples)
        pcm.push_back(
            static_cast<int16_t>(std::lround(std::max(-1.0f, std::min(1.0f, v)) * 32767)));
    return Wav(PcmBytes(pcm));
}

class TempDirectory {
  public:
    TempDirectory() {
        char name[] = "/tmp/quorvel-test-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Directory() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    void WriteFile(const std::string& name, const std::string& contents) const {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) throw std::runtime_error("cannot write " + Path(name));
    }

  private:
    std::string path_;
};

class FakeDecoder {
  public:
    // The script runs body under /bin/sh, with FAKE_DIR set to the script's directory.
    // A non-empty subdirectory name puts the script in a directory of that name inside
    // the temporary one (for directory names that need quoting).
    explicit FakeDecoder(const std::string& body, const std::string& subdirectory = "") {
        directory_ =
            subdirectory.empty() ? base_.Directory() : base_.Directory() + "/" + subdirectory;
        std::filesystem::create_directories(directory_);
        const std::string script = Path("ffmpeg");
        WriteFile("ffmpeg", "#!/bin/sh\nFAKE_DIR=" + Quote(directory_) + "\n" + body + "\n");
        if (chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
    }
    FakeDecoder(const FakeDecoder&) = delete;
    FakeDecoder& operator=(const FakeDecoder&) = delete;

    // The directory holding the script: the value for ffmpegPath (keep the object alive
    // while it is stored there).
    const std::string& Directory() const { return directory_; }
    std::string Path(const std::string& name) const { return directory_ + "/" + name; }

    void WriteFile(const std::string& name, const std::string& contents) const {
        std::ofstream out(Path(name), std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out) throw std::runtime_error("cannot write " + Path(name));
    }
    // Writes the values as signed 16-bit little-endian PCM.
    void WritePcm(const std::string& name, const std::vector<int16_t>& values) const {
        WriteFile(name, PcmBytes(values));
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

    // Body line that writes every argument, each followed by a NUL, to the file name.
    static std::string RecordArguments(const std::string& name = "args") {
        return "printf '%s\\0' \"$@\" > \"$FAKE_DIR/" + name + "\"";
    }
    // Body line that copies the file name of the directory to standard output.
    static std::string PrintFile(const std::string& name = "pcm") {
        return "cat \"$FAKE_DIR/" + name + "\"";
    }
    // The arguments recorded by RecordArguments (empty when the script never ran).
    std::vector<std::string> Arguments(const std::string& name = "args") const {
        std::ifstream in(Path(name), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::vector<std::string> arguments;
        size_t start = 0;
        for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            arguments.push_back(all.substr(start, end - start));
        }
        return arguments;
    }

    // The text as one single-quoted shell word.
    static std::string Quote(const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }

  private:
    TempDirectory base_;
    std::string directory_;
};

#endif
