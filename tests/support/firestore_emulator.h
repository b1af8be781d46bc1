#pragma once
// Google's Firestore emulator for tests that need the real service: the one that FIRESTORE_EMULATOR_HOST
// names when it is set, else one started here (`gcloud emulators firestore start` on a free port of 127.0.0.1,
// stopped with its whole process group when this object goes). A test that cannot have it fails: the
// constructor throws with a message that says why.
//
// Documents are written and deleted through the emulator's REST interface, as another client would, with the
// emulator's administrator token so that no security rule stands in the way.

#include "core/json_read.h"

#include <QProcess>
#include <QString>

#include <memory>
#include <stdexcept>

namespace dalvira::test {

class FirestoreEmulatorUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FirestoreEmulator {
public:
    FirestoreEmulator();
    ~FirestoreEmulator();
    FirestoreEmulator(const FirestoreEmulator &) = delete;
    FirestoreEmulator &operator=(const FirestoreEmulator &) = delete;

    QString host() const { return _host; }
    quint16 port() const { return _port; }

    // A project id not used before in this process, so that tests do not see each other's documents.
    static QString freshProject();

    // Writes a whole document (its fields in the order given), or deletes it when `data` is none. Throws
    // std::runtime_error when the emulator refuses.
    void putDocument(const QString &project, const QString &path, const std::optional<Json> &data);
    // Writes a document whose fields are given in the service's own JSON form ({"x": {"timestampValue": ...}}).
    void putRawDocument(const QString &project, const QString &path, const Json &fields);

    // The service's JSON form of a value.
    static Json restValue(const Json &value);

private:
    void stop();
    void request(const QByteArray &verb, const QString &url, const QByteArray &body);

    QString _host;
    quint16 _port = 0;
    std::unique_ptr<QProcess> _process;
    qint64 _group = 0; // the process group of the emulator started here
};

} // namespace dalvira::test
