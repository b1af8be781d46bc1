#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace dalvira::url_opener {

// The desktop accepted the link but could not open it (no browser, no handler for the scheme, ...).
class OpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens a link in the user's browser. Only http and https links are opened: true when opened, false when the
// opener refuses the link itself; throws OpenError when an acceptable link could not be opened.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

} // namespace dalvira::url_opener
