#pragma once

#include "core/ports/url_opener.h"

namespace dalvira::url_opener {

// Opens http and https links with a host in the desktop's default browser. Every other link (file:,
// javascript:, mailto:, relative or empty ones, ...) is refused without reaching the desktop (false); a link the
// desktop fails to open throws OpenError.
class DesktopUrlOpener final : public UrlOpener {
public:
    QCoro::Task<bool> open(QUrl url) override;

    static bool isOpenable(const QUrl &url);
};

} // namespace dalvira::url_opener
