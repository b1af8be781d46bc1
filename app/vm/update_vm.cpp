#include "app/vm/update_vm.h"

#include <QLoggingCategory>
#include <QUrl>

namespace dalvira {

namespace {
Q_LOGGING_CATEGORY(lcUpdates, "dalvira.updates", QtWarningMsg)
} // namespace

UpdateVm::UpdateVm(url_opener::UrlOpener &opener) : _opener(opener) {}

QCoro::Task<void> UpdateVm::openDownload(QString url) {
    if (_opening)
        co_return;
    const QUrl parsed(url, QUrl::TolerantMode);
    const bool usable = !url.isEmpty() && parsed.isValid();
    _opening = usable;
    _downloadError.reset();
    emit changed();
    if (!usable)
        co_return;
    auto alive = _liveness.guard();
    std::optional<QString> error;
    try {
        co_await _opener.open(parsed);
    } catch (const std::exception &e) {
        qCWarning(lcUpdates) << "opening the download link failed:" << e.what();
        error = downloadFailedText;
    }
    if (!alive)
        co_return;
    _opening = false;
    _downloadError = std::move(error);
    emit changed();
}

} // namespace dalvira
