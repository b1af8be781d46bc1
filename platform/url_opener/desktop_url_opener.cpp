/*
 * Passes a link to QDesktopServices only after isOpenable accepts it; a refused link returns false
 * after logging only its scheme, and a desktop failure is logged by host and thrown as OpenError.
 */
#include "platform/url_opener/desktop_url_opener.h"

#include <QDesktopServices>
#include <QLoggingCategory>

namespace dalvira::url_opener {
namespace {
Q_LOGGING_CATEGORY(lcUrlOpener, "dalvira.url_opener", QtWarningMsg)
} // namespace

bool DesktopUrlOpener::isOpenable(const QUrl &url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QCoro::Task<bool> DesktopUrlOpener::open(QUrl url) {
    if (!isOpenable(url)) {
        // The link itself is not logged: download links may be signed.
        qCInfo(lcUrlOpener) << "refused a link of scheme" << url.scheme();
        co_return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        qCWarning(lcUrlOpener) << "the desktop could not open a link of host" << url.host();
        throw OpenError("the desktop could not open the link");
    }
    co_return true;
}

} // namespace dalvira::url_opener
