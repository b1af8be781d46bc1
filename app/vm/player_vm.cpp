// The engine's core: construction and disposal, the server clock, media sources, keep-awake and fades.
#include "app/vm/player_vm.h"

#include "app/utils/async.h"
#include "app/vm/player_vm_internal.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcPlayer, "dalvira.player", QtWarningMsg)

namespace dalvira {

namespace {
QCoro::Task<void> downloadQuietly(cache::DownloadCache *cache, QString url, QString key) {
    try {
        co_await cache->download(url, key);
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "background download failed for" << key << ":" << e.what();
    }
}
} // namespace

PlayerVm::PlayerVm(FirebaseAudioSource &source, PlayerPlatform platform)
    : _source(source), _platform(std::move(platform)), _player(_platform.audio.create()),
      _lastProgressAt(_platform.clock.now()) {
    _positionSubscription = _player->positionChanges().listen([this](const Duration &p) {
        _position = p;
        _lastProgressAt = _platform.clock.now();
        _notify();
    });
    _durationSubscription = _player->durationChanges().listen([this](const Duration &d) {
        _duration = d;
        _notify();
    });
}

PlayerVm::~PlayerVm() {
    dispose();
}

void PlayerVm::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _watchdogTimer.reset();
    _silenceTimer.reset();
    _trackCompleteSubscription.reset();
    _manualCompleteSubscription.reset();
    _positionSubscription.cancel();
    _durationSubscription.cancel();
    _announcementTimers.clear();
    _armedAnnouncements.clear();
    _announcementDayTimer.reset();
    _pendingAnnouncements.clear();
    ++_playToken; // requests still in flight must not touch the players again
    _player->dispose();
    if (_announcementPlayer)
        _announcementPlayer->dispose();
    utils::startDetached(_setWakelock(false), QStringLiteral("keep-awake off"));
}

std::optional<PlaylistMediaItem> PlayerVm::manualNowPlaying() const {
    if (_manualIndex && *_manualIndex >= 0 && *_manualIndex < _manualQueue.size())
        return _manualQueue[*_manualIndex];
    return std::nullopt;
}

QDateTime PlayerVm::_serverNow() const {
    return _platform.clock.now().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(_clockOffset).count());
}

QCoro::Task<void> PlayerVm::_syncClock() {
    QPointer self(this);
    const ServerTimeReading reading = co_await _source.readServerTime();
    if (!self)
        co_return;
    // While the time service cannot be reached the computer's own clock stands in for it. Once the service
    // has answered, the offset it gave is the better estimate: taking the computer's clock instead would move
    // the programme and the announcements by that clock's error for as long as nothing resynchronises.
    if (!reading.fromTimeService && _clockFromTimeService)
        co_return;
    const QDateTime now = _platform.clock.now();
    _clockOffset = std::chrono::milliseconds(now.msecsTo(reading.time));
    _clockFromTimeService = reading.fromTimeService;
}

QString PlayerVm::_cacheKey(const PlaylistMediaItem &item) {
    return playlistItemTypeName(item.type) + QLatin1Char(':') + item.id;
}

QCoro::Task<audio::MediaSource> PlayerVm::_resolveSource(QString url, PlaylistMediaItem item) {
    const QString key = _cacheKey(item);
    try {
        const auto path = co_await _platform.cache.lookup(key);
        if (path)
            co_return audio::MediaSource::file(*path);
        // Stream this time; the same link is saved in the background for the next play.
        utils::startDetached(downloadQuietly(&_platform.cache, url, key), QStringLiteral("media download"));
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "cache lookup failed for" << key << ":" << e.what();
    }
    co_return audio::MediaSource::url(url);
}

QCoro::Task<void> PlayerVm::_setWakelock(bool on) {
    try {
        if (on)
            co_await _platform.keepAwake.enable();
        else
            co_await _platform.keepAwake.disable();
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "keep-awake unavailable:" << e.what();
    }
}

QCoro::Task<void> PlayerVm::_fadeVolume(double from, double to) {
    using namespace std::chrono_literals;
    QPointer self(this);
    constexpr int steps = 16;
    try {
        for (int i = 1; i <= steps; ++i) {
            co_await _player->setVolume(from + (to - from) * i / steps);
            if (!self)
                co_return;
            if (i < steps) {
                co_await _platform.clock.sleep(25ms);
                if (!self)
                    co_return;
            }
        }
    } catch (const std::exception &e) {
        qCInfo(lcPlayer) << "fade interrupted:" << e.what();
    }
    if (!self || _disposed)
        co_return;
    try {
        co_await _player->setVolume(to);
    } catch (const std::exception &) {
    }
}

} // namespace dalvira
