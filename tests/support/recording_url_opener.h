#pragma once

#include "platform/url_opener/url_opener.h"

#include <QList>

namespace dalvira::test {

// Records every link it is asked to open and answers a set result (true unless told otherwise).
class RecordingUrlOpener final : public url_opener::UrlOpener {
public:
    QCoro::Task<bool> open(QUrl url) override {
        _opened.append(url);
        co_return _result;
    }

    void setResult(bool result) { _result = result; }
    const QList<QUrl> &opened() const { return _opened; }

private:
    QList<QUrl> _opened;
    bool _result = true;
};

} // namespace dalvira::test
