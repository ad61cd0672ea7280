// LibavStreamInput: decodes a file in this process and converts it to mono 11025 Hz s16
// exactly as the decoder program does for `-ac 1 -ar 11025 -f s16le [-t D -ss S]`.
//
// The samples are the same only if the libraries see the same calls with the same
// values, so this source repeats what the program does around them: it opens and probes
// the file with the same options, shifts packet timestamps by the file's start time,
// decodes packet by packet (send, then receive until the decoder wants more), gives each
// frame the timestamp the program gives it, and converts through the same filter graph
// (buffer source, aformat s16/11025/mono in front of the sink, so that the graph inserts
// the resampler with its defaults, and atrim for an excerpt). An excerpt is ended as the
// program ends its output: a frame is written only while the samples written so far
// (counted from the frame timestamps) are shorter than the duration, so a duration of
// 0 writes nothing. Whatever the program would handle differently (several audio
// streams, timestamps that wrap or jump by design, a change of sample format, rate or
// channel layout within the stream, a failure the program stops on) is refused.
#include "input/libav_stream_input.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int kOutputRate = 11025;
// A timestamp further than this from the expected one is dropped by the program, or, in
// a format whose timestamps may jump, taken as a jump.
constexpr int64_t kTimestampErrorSeconds = 3600 * 30;
constexpr int64_t kTimestampJumpSeconds = 10;

const AVRational kMicroseconds = {1, AV_TIME_BASE};
const AVRational kOutputTimeBase = {1, kOutputRate};

struct CloseInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct FreeCodec {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreeGraph {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreeDictionary {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

// Decoded frames on their way from the decoding thread to the conversion: a short
// queue, so that the decoder runs at most a few frames ahead. Stop ends both sides: a
// Push after it releases its frame, a Pop after it gives a refusal.
//
// A side that has to wait is woken only once kWakeBatch frames are ready for it (or the
// stream has ended): a frame is a few milliseconds of audio, and waking the other thread
// for every one of them costs more than converting it.
class FrameQueue {
  public:
    struct Item {
        enum Kind { kFrame, kEnd, kRefuse } kind;
        AVFrame* frame;  // owned by the item (kFrame)
        int64_t pts;     // kEnd: the input stream's time at the end, in microseconds
    };

    // Room for every spare frame from the start: Recycle runs in a deleter and must not
    // allocate.
    FrameQueue() { spare_.reserve(kCapacity); }

    ~FrameQueue() {
        for (Item& item : items_) av_frame_free(&item.frame);
        for (AVFrame*& frame : spare_) av_frame_free(&frame);
    }

    // An empty frame for the decoder side to fill and Push (null when there is no memory):
    // one given back by Recycle if there is one, so that the frames are not allocated on
    // one thread and released on the other, frame after frame.
    AVFrame* Shell() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                AVFrame* frame = spare_.back();
                spare_.pop_back();
                return frame;
            }
        }
        return av_frame_alloc();
    }

    // Gives back a popped frame once it has been used.
    void Recycle(AVFrame* frame) {
        if (frame == nullptr) return;
        av_frame_unref(frame);
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kCapacity) {
            spare_.push_back(frame);
            return;
        }
        av_frame_free(&frame);
    }

    void Push(Item::Kind kind, AVFrame* frame, int64_t pts) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopped_ && items_.size() >= kCapacity) {
            producer_waiting_ = true;
            room_.wait(lock,
                       [this] { return stopped_ || items_.size() + kWakeBatch <= kCapacity; });
            producer_waiting_ = false;
        }
        if (stopped_) {
            av_frame_free(&frame);
            return;
        }
        items_.push_back(Item{kind, frame, pts});
        if (kind != Item::kFrame) ended_ = true;
        if (consumer_waiting_ && (ended_ || items_.size() >= kWakeBatch)) ready_.notify_one();
    }

    Item Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stopped_ && items_.empty()) {
            consumer_waiting_ = true;
            ready_.wait(lock, [this] { return stopped_ || ended_ || items_.size() >= kWakeBatch; });
            consumer_waiting_ = false;
        }
        if (items_.empty()) return Item{Item::kRefuse, nullptr, 0};
        Item item = items_.front();
        items_.pop_front();
        if (producer_waiting_ && items_.size() + kWakeBatch <= kCapacity) room_.notify_one();
        return item;
    }

    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        stopped_flag_.store(true, std::memory_order_relaxed);
        room_.notify_all();
        ready_.notify_all();
    }

    bool Stopped() const { return stopped_flag_.load(std::memory_order_relaxed); }

  private:
    static constexpr size_t kCapacity = 32;
    static constexpr size_t kWakeBatch = 8;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<Item> items_;
    std::vector<AVFrame*> spare_;
    bool stopped_ = false;
    bool ended_ = false;  // the last item (kEnd or kRefuse) is queued
    bool producer_waiting_ = false;
    bool consumer_waiting_ = false;
    std::atomic<bool> stopped_flag_{false};
};

// One decoding of one file: the library contexts and the timestamp state the program
// keeps for its input stream and its output stream.
class Decoding {
  public:
    enum class Result { kDone, kRefused };

    Decoding(int offset_seconds, int duration_seconds, PcmSink* pcm_sink)
        : pcm_sink_(pcm_sink),
          excerpt_(offset_seconds != 0 || duration_seconds != 0),
          start_time_(excerpt_ ? static_cast<int64_t>(offset_seconds) * AV_TIME_BASE : 0),
          recording_time_(excerpt_ ? static_cast<int64_t>(duration_seconds) * AV_TIME_BASE
                                   : INT64_MAX) {}
    ~Decoding() { av_channel_layout_uninit(&input_layout_); }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    // Decodes the file, handing its PCM to the sink as each frame leaves the filter
    // graph. kDone also when the file cannot be read at all (no samples then: the program
    // writes nothing either).
    Result Run(const char* filename);

    bool Failed() const { return failed_; }

  private:
    enum class Step { kMore, kEnd, kRefuse };

    bool OpenDecoder();
    void Decode();
    Step DecodePackets();
    Result Convert();
    void AdjustTimestamps(AVPacket* packet);
    Step ProcessPacket(AVPacket* packet);
    int DecodeAudio(AVPacket* packet, bool* got_frame, bool* decode_failed, bool* refuse);
    bool SendFrame(AVFrame* frame);
    bool ConfigureGraph();
    bool SendEndOfStream(int64_t end_pts);
    bool TakeFiltered(bool until_end);
    bool WriteFrame(const AVFrame* frame);

    PcmSink* const pcm_sink_;  // where the PCM goes
    const bool excerpt_;
    const int64_t start_time_;      // microseconds
    const int64_t recording_time_;  // microseconds; INT64_MAX for no limit

    std::unique_ptr<AVFormatContext, CloseInput> input_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<AVCodecContext, FreeCodec> decoder_;
    std::unique_ptr<AVPacket, FreePacket> packet_{av_packet_alloc()};
    std::unique_ptr<AVPacket, FreePacket> decoder_packet_{av_packet_alloc()};
    std::unique_ptr<AVFrame, FreeFrame> decoded_{av_frame_alloc()};
    std::unique_ptr<AVFrame, FreeFrame> filtered_{av_frame_alloc()};

    // Input stream timing, in microseconds unless noted.
    int64_t ts_offset_ = 0;
    bool discontinuous_ = false;  // the format's timestamps may jump
    int64_t last_ts_ = 0;         // the last packet's dts
    bool saw_first_ts_ = false;
    int64_t pts_ = 0, dts_ = 0;
    int64_t next_pts_ = AV_NOPTS_VALUE, next_dts_ = AV_NOPTS_VALUE;
    int64_t rescale_delta_last_ = AV_NOPTS_VALUE;  // in 1/sample rate
    int64_t prev_packet_pts_ = AV_NOPTS_VALUE;     // in the stream time base
    int64_t packets_ = 0;

    // Filter graph, made for the first decoded frame.
    std::unique_ptr<AVFilterGraph, FreeGraph> graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    int input_format_ = -1;
    int input_rate_ = 0;
    AVChannelLayout input_layout_ = {};

    // Output stream: the end of the samples written so far, in 1/11025 s.
    int64_t sync_pts_ = 0;
    bool output_finished_ = false;
    std::atomic<bool> failed_{false};

    FrameQueue frames_;
};

Decoding::Result Decoding::Run(const char* filename) {
    if (!packet_ || !decoder_packet_ || !decoded_ || !filtered_) return Result::kRefused;

    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    std::unique_ptr<AVDictionary, FreeDictionary> options(raw_options);
    AVFormatContext* opened = nullptr;
    raw_options = options.release();
    const int open_result = avformat_open_input(&opened, filename, nullptr, &raw_options);
    options.reset(raw_options);
    if (open_result < 0) {
        failed_ = true;
        return Result::kDone;
    }
    input_.reset(opened);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0 && input_->nb_streams == 0) {
        failed_ = true;
        return Result::kDone;
    }

    // The one audio stream; none gives no output at all.
    int audio_streams = 0;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        AVStream* stream = input_->streams[i];
        stream->discard = AVDISCARD_ALL;
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++audio_streams;
            stream_ = stream;
        }
    }
    if (audio_streams == 0) {
        failed_ = true;
        return Result::kDone;
    }
    if (audio_streams > 1) return Result::kRefused;
    // Timestamps that wrap around get corrections of their own.
    if (stream_->pts_wrap_bits < 64) return Result::kRefused;
    discontinuous_ = (input_->iformat->flags & AVFMT_TS_DISCONT) != 0;
    stream_->discard = AVDISCARD_NONE;
    if (input_->start_time != AV_NOPTS_VALUE) ts_offset_ = -input_->start_time;

    if (!OpenDecoder()) return Result::kRefused;

    // The decoding runs on a thread of its own, ahead of the conversion on this one, as
    // the program runs beside its reader; the order of every call stays the same.
    std::thread decoder([this] { Decode(); });
    struct Join {
        Decoding* decoding;
        std::thread* thread;
        ~Join() {
            decoding->frames_.Stop();
            thread->join();
        }
    } join{this, &decoder};
    return Convert();
}

// The decoder side: packets in, frames (with the program's timestamps) to the queue,
// then the end of the stream, or a refusal, in the place where it arises.
void Decoding::Decode() {
    try {
        const Step last = DecodePackets();
        if (last == Step::kRefuse) {
            frames_.Push(FrameQueue::Item::kRefuse, nullptr, 0);
        } else {
            frames_.Push(FrameQueue::Item::kEnd, nullptr, pts_);
        }
    } catch (...) {
        frames_.Push(FrameQueue::Item::kRefuse, nullptr, 0);
    }
}

Decoding::Step Decoding::DecodePackets() {
    for (;;) {
        if (frames_.Stopped()) return Step::kEnd;
        const int read = av_read_frame(input_.get(), packet_.get());
        if (read == AVERROR(EAGAIN)) return Step::kRefuse;
        if (read < 0) break;  // the end of the file, or a read error: both end the input
        AVPacket* packet = packet_.get();
        if (packet->stream_index != stream_->index) {
            av_packet_unref(packet);
            continue;
        }
        // The stream's own side data travels with its first packet.
        if (++packets_ == 1) {
            for (int i = 0; i < stream_->nb_side_data; ++i) {
                const AVPacketSideData& data = stream_->side_data[i];
                if (data.type == AV_PKT_DATA_DISPLAYMATRIX) continue;
                if (av_packet_get_side_data(packet, data.type, nullptr) != nullptr) continue;
                uint8_t* copy = av_packet_new_side_data(packet, data.type, data.size);
                if (copy == nullptr) {
                    av_packet_unref(packet);
                    return Step::kRefuse;
                }
                std::memcpy(copy, data.data, data.size);
            }
        }
        AdjustTimestamps(packet);
        const Step step = ProcessPacket(packet);
        av_packet_unref(packet);
        if (step == Step::kRefuse) return Step::kRefuse;
    }

    // The end of the input: drain the decoder a frame at a time.
    for (;;) {
        if (frames_.Stopped()) return Step::kEnd;
        const Step step = ProcessPacket(nullptr);
        if (step != Step::kMore) return step;
    }
}

// The conversion side: the frames through the graph into the PCM blocks, until the
// stream or the excerpt ends.
Decoding::Result Decoding::Convert() {
    for (;;) {
        FrameQueue::Item item = frames_.Pop();
        struct Recycled {
            FrameQueue* queue;
            void operator()(AVFrame* frame) const { queue->Recycle(frame); }
        };
        std::unique_ptr<AVFrame, Recycled> frame(item.frame, Recycled{&frames_});
        switch (item.kind) {
            case FrameQueue::Item::kFrame:
                if (!SendFrame(frame.get())) return Result::kRefused;
                if (output_finished_) return Result::kDone;
                break;
            case FrameQueue::Item::kEnd:
                return SendEndOfStream(item.pts) ? Result::kDone : Result::kRefused;
            case FrameQueue::Item::kRefuse:
                return Result::kRefused;
        }
    }
}

// The program's corrections of packet timestamps: the shift by the file's start time,
// and for formats whose timestamps may jump, a new shift at every jump of more than
// 10 s (or backwards); elsewhere a timestamp more than 30 hours off is dropped.
void Decoding::AdjustTimestamps(AVPacket* packet) {
    const AVRational time_base = stream_->time_base;
    const AVRounding nearest = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const int64_t shift = av_rescale_q(ts_offset_, kMicroseconds, time_base);
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
    const auto move = [&](int64_t delta) {
        ts_offset_ -= delta;
        packet->dts -= av_rescale_q(delta, kMicroseconds, time_base);
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts -= av_rescale_q(delta, kMicroseconds, time_base);
    };
    const int64_t jump = kTimestampJumpSeconds * AV_TIME_BASE;
    int64_t dts = av_rescale_q_rnd(packet->dts, time_base, kMicroseconds, nearest);
    if (dts != AV_NOPTS_VALUE && next_dts_ == AV_NOPTS_VALUE && discontinuous_) {
        const int64_t delta = dts - last_ts_;
        if (delta < -jump || delta > jump) move(delta);
    }
    dts = av_rescale_q_rnd(packet->dts, time_base, kMicroseconds, nearest);
    if (dts != AV_NOPTS_VALUE && next_dts_ != AV_NOPTS_VALUE) {
        const int64_t delta = dts - next_dts_;
        if (discontinuous_) {
            if (delta < -jump || delta > jump || dts + AV_TIME_BASE / 10 < std::max(pts_, dts_))
                move(delta);
        } else {
            const int64_t limit = kTimestampErrorSeconds * AV_TIME_BASE;
            if (delta < -limit || delta > limit) packet->dts = AV_NOPTS_VALUE;
            if (packet->pts != AV_NOPTS_VALUE) {
                const int64_t pts = av_rescale_q(packet->pts, time_base, kMicroseconds);
                const int64_t pts_delta = pts - next_dts_;
                if (pts_delta < -limit || pts_delta > limit) packet->pts = AV_NOPTS_VALUE;
            }
        }
    }
    if (packet->dts != AV_NOPTS_VALUE)
        last_ts_ = av_rescale_q(packet->dts, time_base, kMicroseconds);
}

bool Decoding::OpenDecoder() {
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_) return false;
    if (avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0) return false;
    // A stream without a channel layout gets the usual layout for its channel count.
    if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&decoder_->ch_layout, decoder_->ch_layout.nb_channels);
    }
    decoder_->pkt_timebase = stream_->time_base;
    // One thread: the audio decoders give the same frames with any number of threads,
    // and a batch already runs several files at once.
    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "threads", "1", 0);
    const int opened = avcodec_open2(decoder_.get(), codec, &raw_options);
    av_dict_free(&raw_options);
    return opened >= 0;
}

// One packet of the stream (null at the end of the input) through the decoder: send it,
// then take frames until the decoder needs more. At the end of the input one frame is
// taken per call; kEnd once the decoder is empty.
Decoding::Step Decoding::ProcessPacket(AVPacket* packet) {
    if (!saw_first_ts_) {
        dts_ = 0;
        pts_ = 0;
        saw_first_ts_ = true;
    }
    if (next_dts_ == AV_NOPTS_VALUE) next_dts_ = dts_;
    if (next_pts_ == AV_NOPTS_VALUE) next_pts_ = pts_;

    AVPacket* decoder_packet = decoder_packet_.get();
    av_packet_unref(decoder_packet);  // an empty packet stands for the end of the input
    if (packet != nullptr) {
        if (av_packet_ref(decoder_packet, packet) < 0) return Step::kRefuse;
        if (packet->dts != AV_NOPTS_VALUE) {
            next_dts_ = dts_ = av_rescale_q(packet->dts, stream_->time_base, kMicroseconds);
            next_pts_ = pts_ = dts_;
        }
    }

    bool repeating = false;
    bool end_reached = false;
    for (;;) {
        pts_ = next_pts_;
        dts_ = next_dts_;
        bool got_frame = false, decode_failed = false, refuse = false;
        const int result =
            DecodeAudio(repeating ? nullptr : decoder_packet, &got_frame, &decode_failed, &refuse);
        av_packet_unref(decoder_packet);
        if (refuse) return Step::kRefuse;
        if (result == AVERROR_EOF) {
            end_reached = true;
            break;
        }
        if (result < 0) {
            // A packet that does not decode is skipped; the program goes on with the next.
            if (!decode_failed) return Step::kRefuse;
            failed_ = true;
            break;
        }
        if (!got_frame || packet == nullptr) break;
        repeating = true;
    }
    return end_reached ? Step::kEnd : Step::kMore;
}

int Decoding::DecodeAudio(AVPacket* packet, bool* got_frame, bool* decode_failed, bool* refuse) {
    AVCodecContext* decoder = decoder_.get();
    AVFrame* frame = decoded_.get();
    if (packet != nullptr) {
        const int sent = avcodec_send_packet(decoder, packet);
        if (sent < 0 && sent != AVERROR_EOF) {
            *decode_failed = true;
            return sent;
        }
    }
    const int received = avcodec_receive_frame(decoder, frame);
    if (received < 0 && received != AVERROR(EAGAIN)) {
        *decode_failed = true;
        return received;
    }
    *got_frame = received >= 0;
    if (decoder->sample_rate <= 0) {  // the program stops here
        *refuse = true;
        return AVERROR_INVALIDDATA;
    }
    if (!*got_frame) return 0;
    if (frame->sample_rate != decoder->sample_rate) {
        *refuse = true;
        return AVERROR_INVALIDDATA;
    }

    const int rate = frame->sample_rate;
    const int64_t length = (static_cast<int64_t>(AV_TIME_BASE) * frame->nb_samples) / rate;
    next_pts_ += length;
    next_dts_ += length;

    AVRational time_base;
    if (frame->pts != AV_NOPTS_VALUE) {
        time_base = stream_->time_base;
    } else if (packet != nullptr && packet->pts != AV_NOPTS_VALUE) {
        frame->pts = packet->pts;
        time_base = stream_->time_base;
    } else {
        frame->pts = dts_;
        time_base = kMicroseconds;
    }
    if (packet != nullptr && packet->duration != 0 && prev_packet_pts_ != AV_NOPTS_VALUE &&
        packet->pts != AV_NOPTS_VALUE && packet->pts - prev_packet_pts_ > packet->duration) {
        rescale_delta_last_ = AV_NOPTS_VALUE;
    }
    if (packet != nullptr) prev_packet_pts_ = packet->pts;
    if (frame->pts != AV_NOPTS_VALUE) {
        const AVRational sample_time = {1, rate};
        frame->pts = av_rescale_delta(time_base, frame->pts, sample_time, frame->nb_samples,
                                      &rescale_delta_last_, sample_time);
    }
    AVFrame* queued = frames_.Shell();
    if (queued == nullptr) {
        av_frame_unref(frame);
        *refuse = true;
        return AVERROR(ENOMEM);
    }
    av_frame_move_ref(queued, frame);
    frames_.Push(FrameQueue::Item::kFrame, queued, 0);
    return 0;
}

bool Decoding::SendFrame(AVFrame* frame) {
    const bool changed = input_format_ != frame->format || input_rate_ != frame->sample_rate ||
                         av_channel_layout_compare(&input_layout_, &frame->ch_layout) != 0;
    if (changed) {
        // The program starts a new graph here and loses what the old one still held.
        if (graph_) return false;
        input_format_ = frame->format;
        input_rate_ = frame->sample_rate;
        av_channel_layout_uninit(&input_layout_);
        if (av_channel_layout_copy(&input_layout_, &frame->ch_layout) < 0) return false;
        if (!ConfigureGraph()) return false;
    }
    if (output_finished_) {
        av_frame_unref(frame);
        return true;
    }
    if (av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_PUSH) < 0) return false;
    return TakeFiltered(false);
}

bool Decoding::ConfigureGraph() {
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return false;
    AVFilterGraph* graph = graph_.get();
    graph->nb_threads = 1;
    if (av_opt_set(graph, "aresample_swr_opts", "", 0) < 0) return false;

    const char* format_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(input_format_));
    if (format_name == nullptr) return false;
    char source_args[1024];
    int length = std::snprintf(source_args, sizeof source_args,
                               "time_base=1/%d:sample_rate=%d:sample_fmt=%s", input_rate_,
                               input_rate_, format_name);
    if (av_channel_layout_check(&input_layout_) && input_layout_.order != AV_CHANNEL_ORDER_UNSPEC) {
        char layout[512];
        const int described = av_channel_layout_describe(&input_layout_, layout, sizeof layout);
        if (described < 0 || static_cast<size_t>(described) > sizeof layout) return false;
        length += std::snprintf(source_args + length, sizeof source_args - length,
                                ":channel_layout=%s", layout);
    } else {
        length += std::snprintf(source_args + length, sizeof source_args - length, ":channels=%d",
                                input_layout_.nb_channels);
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof source_args) return false;

    if (avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in", source_args,
                                     nullptr, graph) < 0)
        return false;
    AVFilterContext* format = nullptr;
    if (avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), "format",
                                     "sample_fmts=s16:sample_rates=11025:channel_layouts=mono",
                                     nullptr, graph) < 0)
        return false;
    if (avfilter_link(source_, 0, format, 0) < 0) return false;
    AVFilterContext* last = format;
    if (excerpt_) {
        AVFilterContext* trim =
            avfilter_graph_alloc_filter(graph, avfilter_get_by_name("atrim"), "trim");
        if (trim == nullptr) return false;
        if (recording_time_ != INT64_MAX &&
            av_opt_set_int(trim, "durationi", recording_time_, AV_OPT_SEARCH_CHILDREN) < 0)
            return false;
        if (av_opt_set_int(trim, "starti", start_time_, AV_OPT_SEARCH_CHILDREN) < 0) return false;
        if (avfilter_init_str(trim, nullptr) < 0) return false;
        if (avfilter_link(last, 0, trim, 0) < 0) return false;
        last = trim;
    }
    if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                     nullptr, graph) < 0)
        return false;
    if (av_opt_set_int(sink_, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) < 0) return false;
    if (avfilter_link(last, 0, sink_, 0) < 0) return false;
    return avfilter_graph_config(graph, nullptr) >= 0;
}

bool Decoding::SendEndOfStream(int64_t end_pts) {
    // A graph that never got a frame has nothing to give.
    if (!graph_ || output_finished_) return true;
    const int64_t pts =
        av_rescale_q_rnd(end_pts, kMicroseconds, stream_->time_base,
                         static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (av_buffersrc_close(source_, pts, AV_BUFFERSRC_FLAG_PUSH) < 0) return false;
    return TakeFiltered(true);
}

// Writes what the sink holds; with until_end, also what the graph still gives until it
// ends.
bool Decoding::TakeFiltered(bool until_end) {
    AVFrame* frame = filtered_.get();
    for (;;) {
        const int got =
            until_end ? av_buffersink_get_frame(sink_, frame)
                      : av_buffersink_get_frame_flags(sink_, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
        if (got == AVERROR(EAGAIN)) return !until_end;
        if (got == AVERROR_EOF) {
            output_finished_ = true;
            return true;
        }
        if (got < 0) return false;
        const bool written = WriteFrame(frame);
        av_frame_unref(frame);
        if (!written) return false;
    }
}

bool Decoding::WriteFrame(const AVFrame* frame) {
    if (output_finished_) return true;
    if (frame->format != AV_SAMPLE_FMT_S16 || frame->ch_layout.nb_channels != 1 ||
        frame->sample_rate != kOutputRate)
        return false;
    int64_t pts = frame->pts;
    if (pts != AV_NOPTS_VALUE) {
        pts = av_rescale_q(pts, av_buffersink_get_time_base(sink_), kOutputTimeBase) -
              av_rescale_q(start_time_, kMicroseconds, kOutputTimeBase);
    }
    // The output ends before the first frame that starts at or after the duration.
    if (recording_time_ != INT64_MAX &&
        av_compare_ts(sync_pts_, kOutputTimeBase, recording_time_, kMicroseconds) >= 0) {
        output_finished_ = true;
        return true;
    }
    if (pts == AV_NOPTS_VALUE) pts = sync_pts_;
    sync_pts_ = pts + frame->nb_samples;
    pcm_sink_->Take(reinterpret_cast<const int16_t*>(frame->data[0]),
                    static_cast<size_t>(frame->nb_samples));
    return true;
}

}  // namespace

LibavStreamInput::LibavStreamInput() : refused_(false) {
    // The decoder program's messages are discarded; so are the libraries'.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

LibavStreamInput::~LibavStreamInput() {}

std::string LibavStreamInput::GetName() { return "libav"; }

std::string LibavStreamInput::GetCommandLine(const char* /*filename*/) { return std::string(); }

bool LibavStreamInput::StreamFile(const char* filename, int offset_seconds, int duration_seconds,
                                  PcmSink* sink) {
    refused_ = false;
    if (access(filename, F_OK) != 0) return false;
    if (!IsSupported(filename)) return false;
    this->offset_seconds = offset_seconds;
    this->duration_seconds = duration_seconds;
    // What the program makes of negative times is not reproduced.
    if (offset_seconds < 0 || duration_seconds < 0) {
        refused_ = true;
        return false;
    }
    // An excerpt of length 0 is empty: the program writes nothing for it.
    if (duration_seconds == 0 && offset_seconds != 0) return true;

    Decoding decoding(offset_seconds, duration_seconds, sink);
    if (decoding.Run(filename) == Decoding::Result::kRefused) {
        refused_ = true;
        return false;
    }
    return !decoding.Failed();
}

bool LibavStreamInput::ProcessFile(const char* filename, int offset_seconds, int duration_seconds) {
    ReleaseBuffer();
    BlockCollector collector;
    const bool ok = StreamFile(filename, offset_seconds, duration_seconds, &collector);
    // A refused file leaves the buffer empty, whatever was decoded before the refusal.
    if (!refused_ && !collector.Blocks().empty()) {
        StoreBlocks(collector.Blocks(), collector.Counts());
    }
    return ok;
}

extern "C" AudioStreamInput* quorvel_new_libav_stream_input() {
    return new (std::nothrow) LibavStreamInput();
}

extern "C" bool quorvel_libav_stream_input_refused(const AudioStreamInput* source) {
    return static_cast<const LibavStreamInput*>(source)->Refused();
}
