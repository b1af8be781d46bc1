/*
 * Measures a local file's integrated loudness and true peak by decoding FFmpeg's preferred audio
 * stream and pushing every decoded frame through an ebur128 filter graph, whose frame metadata
 * carries the running figures. measureLoudness does this synchronously and throws MeasurementError
 * on any failure. MeterWorker runs it on one background thread: it takes jobs from a mutex-guarded
 * queue and posts each outcome back to the thread that made the worker, where the OneShot
 * registered under the job's id is fired or failed. FfmpegLoudnessMeter only enqueues a path and
 * awaits that OneShot.
 */
#include "platform/audio/ffmpeg_loudness_meter.h"

#include "core/one_shot.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMeter, "dalvira.audio.loudness", QtWarningMsg)

namespace dalvira::audio {

namespace {

// Every error path throws through here; the FFmpeg objects are held by unique_ptr owners with the
// deleters below, so the unwinding frees them.
[[noreturn]] void fail(const QString &what) {
    throw MeasurementError(what.toStdString());
}

QString ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// FFmpeg's free functions take the address of a pointer and null it; each deleter hands them a
// local copy, so the unique_ptr keeps its own pointer.
struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct GraphFreer {
    void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
};
struct PacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct InOutFreer {
    void operator()(AVFilterInOut *io) const { avfilter_inout_free(&io); }
};

// The decoded audio through ebur128 into a sink; the meter writes its running figures into each frame's metadata.
class MeterGraph {
public:
    // The source is told the first decoded frame's sample rate, sample format and channel layout,
    // and the time base the caller gives (one sample).
    explicit MeterGraph(const AVFrame &first, AVRational timeBase) {
        _graph.reset(avfilter_graph_alloc());
        if (!_graph)
            fail(QStringLiteral("out of memory"));
        // No filter threads, for the same reason the decoder below gets a single thread.
        _graph->nb_threads = 1;
        AVChannelLayout layout{};
        // A stream that gives only a channel count gets FFmpeg's default layout for that count, so
        // the source's arguments can still name a layout; for example, 2 unordered channels become
        // stereo.
        if (first.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, first.ch_layout.nb_channels);
        else if (av_channel_layout_copy(&layout, &first.ch_layout) < 0)
            fail(QStringLiteral("out of memory"));
        char layoutText[128] = {};
        av_channel_layout_describe(&layout, layoutText, sizeof layoutText);
        av_channel_layout_uninit(&layout);
        // For example, 44100 Hz float planar stereo gives
        // time_base=1/44100:sample_rate=44100:sample_fmt=fltp:channel_layout=stereo.
        const QByteArray args =
            QStringLiteral("time_base=%1/%2:sample_rate=%3:sample_fmt=%4:channel_layout=%5")
                .arg(timeBase.num)
                .arg(timeBase.den)
                .arg(first.sample_rate)
                .arg(QString::fromLatin1(av_get_sample_fmt_name(static_cast<AVSampleFormat>(first.format))))
                .arg(QString::fromLatin1(layoutText))
                .toLatin1();
        if (int r = avfilter_graph_create_filter(&_source, avfilter_get_by_name("abuffer"), "in", args.constData(),
                                                 nullptr, _graph.get());
            r < 0)
            fail(QStringLiteral("cannot feed the meter: %1").arg(ffmpegError(r)));
        if (int r = avfilter_graph_create_filter(&_sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                                 _graph.get());
            r < 0)
            fail(QStringLiteral("cannot read the meter: %1").arg(ffmpegError(r)));
        // The pads are named from the parsed chain's side: the source's output feeds the chain
        // input labelled "in", and the chain output labelled "out" goes into the sink.
        std::unique_ptr<AVFilterInOut, InOutFreer> outputs(avfilter_inout_alloc());
        std::unique_ptr<AVFilterInOut, InOutFreer> inputs(avfilter_inout_alloc());
        if (!outputs || !inputs)
            fail(QStringLiteral("out of memory"));
        outputs->name = av_strdup("in");
        outputs->filter_ctx = _source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = _sink;
        // Released to raw pointers because avfilter_graph_parse_ptr may rewrite both lists;
        // whatever it leaves in them is freed next, whether or not the parse succeeded.
        AVFilterInOut *in = inputs.release();
        AVFilterInOut *out = outputs.release();
        const int parsed = avfilter_graph_parse_ptr(_graph.get(), "ebur128=peak=true:metadata=1", &in, &out, nullptr);
        avfilter_inout_free(&in);
        avfilter_inout_free(&out);
        if (parsed < 0)
            fail(QStringLiteral("cannot set up the meter: %1").arg(ffmpegError(parsed)));
        if (int r = avfilter_graph_config(_graph.get(), nullptr); r < 0)
            fail(QStringLiteral("cannot set up the meter: %1").arg(ffmpegError(r)));
        _out.reset(av_frame_alloc());
    }

    // `frame` null: the end of the audio.
    void push(AVFrame *frame) {
        // KEEP_REF makes the source take its own reference, so the caller still owns `frame` and
        // unrefs it afterwards; a null frame with no flags ends the input, which lets the meter
        // flush its last frames.
        if (int r = av_buffersrc_add_frame_flags(_source, frame, frame ? AV_BUFFERSRC_FLAG_KEEP_REF : 0); r < 0)
            fail(QStringLiteral("the meter refused audio: %1").arg(ffmpegError(r)));
        while (av_buffersink_get_frame(_sink, _out.get()) >= 0) {
            read(*_out);
            av_frame_unref(_out.get());
        }
    }

    std::optional<double> integrated() const { return _integrated; }
    std::optional<double> truePeak() const { return _truePeak; }

private:
    // A missing key, or a value that strtod cannot start a number from, counts as no figure;
    // "-23.4" gives -23.4.
    static std::optional<double> number(const AVFrame &frame, const char *key) {
        const AVDictionaryEntry *entry = av_dict_get(frame.metadata, key, nullptr, 0);
        if (entry == nullptr)
            return std::nullopt;
        char *end = nullptr;
        const double value = std::strtod(entry->value, &end);
        if (end == entry->value)
            return std::nullopt;
        return value;
    }

    // Later frames overwrite earlier ones, so after the final push each figure is the last value
    // the meter reported; a frame without a key keeps the earlier value.
    void read(const AVFrame &frame) {
        if (const auto i = number(frame, "lavfi.r128.I"))
            _integrated = i;
        if (const auto p = number(frame, "lavfi.r128.true_peak"))
            _truePeak = p;
    }

    std::unique_ptr<AVFilterGraph, GraphFreer> _graph;
    AVFilterContext *_source = nullptr;
    AVFilterContext *_sink = nullptr;
    std::unique_ptr<AVFrame, FrameFreer> _out;
    std::optional<double> _integrated;
    std::optional<double> _truePeak; // linear
};

} // namespace

LoudnessFigure measureLoudness(const QString &path, const std::atomic<bool> *cancelled) {
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.isFile())
        fail(QStringLiteral("not a file: %1").arg(path));
    // Only the file protocol: a path is never read as a link or a device.
    const QByteArray location = "file:" + QFile::encodeName(info.absoluteFilePath());
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *opened = nullptr;
    const int r = avformat_open_input(&opened, location.constData(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0)
        fail(QStringLiteral("cannot open %1: %2").arg(path, ffmpegError(r)));
    // Owned only once opening succeeded: on failure avformat_open_input frees the context itself
    // and leaves the pointer null.
    std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
    if (int e = avformat_find_stream_info(format.get(), nullptr); e < 0)
        fail(QStringLiteral("cannot read %1: %2").arg(path, ffmpegError(e)));
    const AVCodec *codec = nullptr;
    // The decoder for the chosen stream comes back through `codec`; packets of every other stream
    // are skipped below.
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr)
        fail(QStringLiteral("no audio in %1").arg(path));
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        fail(QStringLiteral("out of memory"));
    if (int e = avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar); e < 0)
        fail(QStringLiteral("cannot decode %1: %2").arg(path, ffmpegError(e)));
    decoder->pkt_timebase = format->streams[stream]->time_base;
    // A single decoding thread keeps the whole measurement on the caller's thread, which for the
    // worker is its low-priority one.
    decoder->thread_count = 1;
    if (int e = avcodec_open2(decoder.get(), codec, nullptr); e < 0)
        fail(QStringLiteral("cannot decode %1: %2").arg(path, ffmpegError(e)));

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame)
        fail(QStringLiteral("out of memory"));
    // Made from the first decoded frame, whose format sets up the graph; a file that never yields
    // a frame leaves it empty and fails below.
    std::optional<MeterGraph> graph;
    // Pulls every frame the decoder has ready into the meter; used after each packet and once more
    // after the flush.
    auto drainDecoder = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            if (!graph)
                graph.emplace(*frame, AVRational{1, frame->sample_rate});
            // The graph counts time in samples while the frame's timestamps are in the stream's
            // time base, so they are cleared rather than passed on unconverted.
            frame->pts = AV_NOPTS_VALUE;
            graph->push(frame.get());
            av_frame_unref(frame.get());
        }
    };
    // A read error and the end of the file both end the loop, so a truncated file is measured as
    // far as it can be read.
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        // Checked once per packet, so a cancel waits at most for one packet's decoding and
        // metering.
        if (cancelled && cancelled->load())
            fail(QStringLiteral("measurement abandoned"));
        if (packet->stream_index == stream) {
            // A damaged packet is skipped, as a player would; the rest of the file still counts.
            avcodec_send_packet(decoder.get(), packet.get());
            drainDecoder();
        }
        av_packet_unref(packet.get());
    }
    // A null packet drains the decoder; the drain that follows collects the frames it still held.
    avcodec_send_packet(decoder.get(), nullptr);
    drainDecoder();
    if (!graph)
        fail(QStringLiteral("no audio could be decoded from %1").arg(path));
    graph->push(nullptr);

    LoudnessFigure figure;
    // Under one gating block of sound, or silence: the meter's floor.
    figure.integratedLufs = graph->integrated().value_or(-70.0);
    // The true peak is linear: 0.5 gives 20·log10(0.5) ≈ -6.02 dBTP, 1.0 gives 0, and a zero or
    // missing reading gives minus infinity.
    const double peak = graph->truePeak().value_or(0.0);
    figure.truePeakDbtp = peak > 0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
    return figure;
}

namespace detail {

// _jobs and _stopping are shared with the thread under _mutex; _waiting and _nextId are used only
// by enqueue, deliver and the destructor, so these must run on the thread that made the worker,
// where _context lives.
class MeterWorker {
public:
    MeterWorker() {
        // The meter logs a summary at the information level and a damaged file a line per fault; what matters
        // comes back as a MeasurementError, so FFmpeg's own printing (before mpv takes it over) stays quiet.
        if (av_log_get_level() > AV_LOG_FATAL)
            av_log_set_level(AV_LOG_FATAL);
        _thread = std::thread([this] { run(); });
    }

    // The flag, set under the lock, wakes an idle thread; the atomic stops a file in progress at
    // its next packet; join waits. Queued jobs never run, and every answer still in _waiting is
    // failed afterwards.
    ~MeterWorker() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _cancelled = true;
        _wake.notify_all();
        _thread.join();
        for (auto &[id, answer] : std::exchange(_waiting, {}))
            answer.fail(MeasurementError("the loudness meter was closed"));
    }

    // The OneShot kept in _waiting and the copy returned share one answer, which deliver or the
    // destructor settles.
    OneShot<LoudnessFigure> enqueue(const QString &path) {
        OneShot<LoudnessFigure> answer;
        const std::uint64_t id = _nextId++;
        _waiting.emplace(id, answer);
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back({id, path});
        }
        _wake.notify_one();
        return answer;
    }

private:
    struct Job {
        std::uint64_t id;
        QString path;
    };

    // Each job is taken under the lock but measured with it released, so enqueue never waits on a
    // measurement.
    void run() {
        // Named, so that its share of the process's CPU time can be read from /proc/PID/task/*/comm and stat.
        pthread_setname_np(pthread_self(), kLoudnessThreadName);
        // Below playback and the user interface.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_mutex);
                // _stopping is tested before the queue, so a stop leaves any queued jobs unrun.
                _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
                if (_stopping)
                    return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Only a message crosses threads: a std::exception becomes its what() text, and
            // deliver rebuilds a MeasurementError from it.
            std::variant<LoudnessFigure, QString> outcome;
            try {
                outcome = measureLoudness(job.path, &_cancelled);
            } catch (const std::exception &e) {
                outcome = QString::fromUtf8(e.what());
            }
            // The demuxer, decoder and meter of the file are freed by now; hand the pages they leave free (in this
            // thread's heap above all) back to the system, so that they do not stay resident until the next file,
            // which may be hours away.
            malloc_trim(0);
            // Queued to the main thread; dropped if the meter has gone meanwhile.
            QMetaObject::invokeMethod(
                &_context, [this, id = job.id, outcome] { deliver(id, outcome); }, Qt::QueuedConnection);
        }
    }

    // Runs on _context's thread. The answer is copied out and its entry erased before it is
    // settled; an id with no entry is ignored.
    void deliver(std::uint64_t id, const std::variant<LoudnessFigure, QString> &outcome) {
        const auto it = _waiting.find(id);
        if (it == _waiting.end())
            return;
        OneShot<LoudnessFigure> answer = it->second;
        _waiting.erase(it);
        if (const auto *figure = std::get_if<LoudnessFigure>(&outcome))
            answer.fire(*figure);
        else
            answer.fail(MeasurementError(std::get<QString>(outcome).toStdString()));
    }

    QObject _context; // lives on the main thread: answers are delivered there
    std::map<std::uint64_t, OneShot<LoudnessFigure>> _waiting;
    std::uint64_t _nextId = 1;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _stopping = false;
    // Set only by the destructor; measureLoudness polls it once per packet.
    std::atomic<bool> _cancelled{false};
    std::thread _thread; // last: started once everything above exists
};

} // namespace detail

FfmpegLoudnessMeter::FfmpegLoudnessMeter() : _worker(std::make_shared<detail::MeterWorker>()) {}

FfmpegLoudnessMeter::~FfmpegLoudnessMeter() = default;

// Only the OneShot is awaited, so the coroutine ends when deliver fires it or the worker's
// destructor fails it.
QCoro::Task<LoudnessFigure> FfmpegLoudnessMeter::measure(QString path) {
    const OneShot<LoudnessFigure> answer = _worker->enqueue(path);
    co_return co_await answer.wait();
}

} // namespace dalvira::audio
