#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

namespace dalvira::url_opener {

// Opens a link in the user's browser. Only http and https links are opened; false when refused or failed.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

} // namespace dalvira::url_opener
