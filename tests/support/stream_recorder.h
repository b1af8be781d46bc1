#pragma once

#include "core/stream.h"

#include <QList>
#include <QStringList>

namespace dalvira::test {

// Records what a stream delivers: every value, and the text of every error.
template <typename T> struct StreamRecorder {
    QList<T> values;
    QStringList errors;
    Subscription subscription;

    explicit StreamRecorder(const Stream<T> &stream) {
        subscription = stream.listen([this](const T &v) { values.append(v); },
                                     [this](std::exception_ptr e) {
                                         try {
                                             std::rethrow_exception(e);
                                         } catch (const std::exception &ex) {
                                             errors.append(QString::fromUtf8(ex.what()));
                                         }
                                     });
    }
};

} // namespace dalvira::test
