// AudioStreamInput: reads a stream of s16le mono PCM from a child process, a raw file or
// standard input, handing it on block by block or gathering it into one float buffer.
#include "input/audio_stream_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "input/pcm16.h"

namespace {

// Ten seconds at 11025 Hz: the stream is read in blocks of this size.
constexpr size_t kBlockSamples = 110250;

// The stream is little-endian; on a big-endian host each value read is swapped into the
// host's order before it is handed on.
void ToHostOrder(int16_t* values, size_t count) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i < count; ++i) {
        const uint16_t bits = static_cast<uint16_t>(values[i]);
        values[i] = static_cast<int16_t>(static_cast<uint16_t>((bits >> 8) | (bits << 8)));
    }
#else
    (void)values;
    (void)count;
#endif
}

// A decoder writes its output in pieces of a few hundred bytes, and a reader waiting on
// the pipe is woken for every one of them: for an hour of audio that is over 100000
// wake-ups, which slow the decoder down by more than a tenth. So before each block is
// read from a pipe, the reader lets the pipe fill (it is enlarged to hold a whole block)
// and then takes the block in one piece. Only the timing changes, never what is read.
class PipeFiller {
  public:
    explicit PipeFiller(FILE* stream) : fd_(fileno(stream)), wanted_(0) {
        struct stat info;
        if (fd_ < 0 || fstat(fd_, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
        fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
        const int capacity = fcntl(fd_, F_GETPIPE_SZ);
        if (capacity > 0) {
            const size_t half = static_cast<size_t>(capacity) / 2;
            wanted_ = half < kBlockSamples * 2 ? half : kBlockSamples * 2;
        }
#endif
    }

    // Returns once the pipe holds a block, the writer has closed it, or a while passed.
    void Await() const {
        if (wanted_ == 0) return;
        for (int round = 0; round < kMaxRounds; ++round) {
            int available = 0;
            if (ioctl(fd_, FIONREAD, &available) != 0) return;
            if (static_cast<size_t>(available) >= wanted_) return;
            struct pollfd state = {fd_, POLLIN, 0};
            if (poll(&state, 1, 0) < 0 || (state.revents & (POLLHUP | POLLERR)) != 0) return;
            const struct timespec pause = {0, kPauseNanoseconds};
            nanosleep(&pause, nullptr);
        }
    }

  private:
    static constexpr int kPipeBytes = 1 << 20;
    static constexpr long kPauseNanoseconds = 2000000;  // 2 ms
    static constexpr int kMaxRounds = 50;               // at most 0.1 s per block
    int fd_;
    size_t wanted_;
};

// Reads up to count 16-bit values into block like fread(block, 2, count, stream), but a
// read interrupted by a signal (EINTR, under a handler installed without SA_RESTART) is
// resumed where it stopped instead of ending the block with the stream's error
// indicator set: fread would also have consumed the first byte of a value it could not
// complete, shifting every later sample by one byte. Returns the number of whole values;
// an odd byte at the end of the stream is dropped, as with an item size of 2.
size_t ReadValues(int16_t* block, size_t count, FILE* stream) {
    char* bytes = reinterpret_cast<char*>(block);
    const size_t wanted = count * 2;
    size_t got = fread(bytes, 1, wanted, stream);
    while (got < wanted && ferror(stream) && errno == EINTR) {
        clearerr(stream);
        got += fread(bytes + got, 1, wanted - got, stream);
    }
    return got / 2;
}

}  // namespace

AudioStreamInput::AudioStreamInput()
    : samples(nullptr), sample_count(0), offset_seconds(0), duration_seconds(0) {}

AudioStreamInput::~AudioStreamInput() {
    if (samples != nullptr) delete[] samples;
}

void AudioStreamInput::BlockCollector::Take(const int16_t* values, size_t count) {
    while (count > 0) {
        if (blocks_.empty() || counts_.back() == kBlockSamples) {
            blocks_.emplace_back(new int16_t[kBlockSamples]);
            counts_.push_back(0);
        }
        const size_t room = kBlockSamples - counts_.back();
        const size_t taken = count < room ? count : room;
        std::memcpy(blocks_.back().get() + counts_.back(), values, taken * sizeof(int16_t));
        counts_.back() += taken;
        values += taken;
        count -= taken;
    }
}

void AudioStreamInput::ReleaseBuffer() {
    delete[] samples;
    samples = nullptr;
    sample_count = 0;
}

void AudioStreamInput::StoreBlocks(std::vector<std::unique_ptr<int16_t[]>>& blocks,
                                   const std::vector<size_t>& counts) {
    ReleaseBuffer();
    size_t total = 0;
    for (size_t b = 0; b < blocks.size(); ++b) total += counts[b];
    // The count is 32 bits wide; a longer stream cannot be held.
    if (total > std::numeric_limits<unsigned int>::max()) throw std::bad_alloc();
    samples = new float[total];
    sample_count = static_cast<unsigned int>(total);
    float* out = samples;
    for (size_t b = 0; b < blocks.size(); ++b) {
        pcm16::ToFloats(blocks[b].get(), counts[b], out);
        out += counts[b];
        blocks[b].reset();
    }
    blocks.clear();
}

bool AudioStreamInput::IsSupported(const char* /*filename*/) { return true; }

bool AudioStreamInput::StreamFile(const char* filename, int offset_seconds, int duration_seconds,
                                  PcmSink* sink) {
    if (access(filename, F_OK) != 0) return false;
    if (!IsSupported(filename)) return false;

    this->offset_seconds = offset_seconds;
    this->duration_seconds = duration_seconds;
    const std::string command = GetCommandLine(filename);

    // An empty command means there is nothing that could be run for this file.
    FILE* pipe = command.empty() ? nullptr : popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fprintf(stderr, "AudioStreamInput::ProcessFile can't open %s\n", filename);
        return false;
    }

    bool ok;
    try {
        ok = StreamFilePointer(pipe, sink);
    } catch (...) {
        pclose(pipe);
        throw;
    }
    const int status = pclose(pipe);
    return ok && status == 0;
}

bool AudioStreamInput::ProcessFile(const char* filename, int offset_seconds, int duration_seconds) {
    // A new file replaces whatever an earlier call left.
    ReleaseBuffer();
    BlockCollector collector;
    const bool ok = StreamFile(filename, offset_seconds, duration_seconds, &collector);
    // Without a sample the buffer stays unallocated, as when no command could run.
    if (!collector.Blocks().empty()) StoreBlocks(collector.Blocks(), collector.Counts());
    return ok;
}

bool AudioStreamInput::StreamFilePointer(FILE* stream, PcmSink* sink) {
    std::unique_ptr<int16_t[]> block(new int16_t[kBlockSamples]);
    size_t total = 0;
    const PipeFiller filler(stream);
    for (;;) {
        filler.Await();
        const size_t count = ReadValues(block.get(), kBlockSamples, stream);
        if (count == 0) break;
        total += count;
        // The count is 32 bits wide; a longer stream cannot be held.
        if (total > std::numeric_limits<unsigned int>::max()) throw std::bad_alloc();
        ToHostOrder(block.get(), count);
        sink->Take(block.get(), count);
    }

    if (ferror(stream)) {
        perror("ProcessFilePointer error");
        return false;
    }
    return true;
}

bool AudioStreamInput::ProcessFilePointer(FILE* stream) {
    // A new stream replaces whatever an earlier call left.
    ReleaseBuffer();
    BlockCollector collector;
    const bool ok = StreamFilePointer(stream, &collector);
    StoreBlocks(collector.Blocks(), collector.Counts());
    return ok;
}

bool AudioStreamInput::ProcessRawFile(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    bool ok;
    try {
        ok = ProcessFilePointer(file);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
    return ok;
}

bool AudioStreamInput::ProcessStandardInput() { return ProcessFilePointer(stdin); }
