#pragma once

#include "core/ports/loudness_meter.h"

#include <QString>

#include <atomic>
#include <memory>

namespace dalvira::audio {

// Decodes the whole of a local file and measures it with FFmpeg's EBU R128 meter (ebur128, true peak over 4×
// oversampling). Blocks; throws MeasurementError. Stops early, with a MeasurementError, once `cancelled` is set.
LoudnessFigure measureLoudness(const QString &path, const std::atomic<bool> *cancelled = nullptr);

// The name of the thread the meter measures on (as in /proc/PID/task/*/comm).
inline constexpr char kLoudnessThreadName[] = "loudness";

namespace detail {
class MeterWorker;
} // namespace detail

// Measures one file at a time on a thread of its own at a low scheduling priority, so that neither the main thread
// nor playback waits for it. Answers arrive on the main thread. Destroying the meter abandons the file being
// measured and fails the calls that wait.
class FfmpegLoudnessMeter final : public LoudnessMeter {
public:
    FfmpegLoudnessMeter();
    ~FfmpegLoudnessMeter() override;
    FfmpegLoudnessMeter(const FfmpegLoudnessMeter &) = delete;
    FfmpegLoudnessMeter &operator=(const FfmpegLoudnessMeter &) = delete;

    QCoro::Task<LoudnessFigure> measure(QString path) override;

private:
    std::shared_ptr<detail::MeterWorker> _worker;
};

} // namespace dalvira::audio
