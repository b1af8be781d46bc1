#pragma once
// The Realtime Database's wire protocol (version 5) over a WebSocket: the framing of long messages and the
// messages themselves. Every message is a JSON object {"t": "c" | "d", "d": ...}: control messages (handshake,
// redirect, shutdown) and data messages (requests {"r": n, "a": action, "b": body}, answers {"r": n, "b":
// {"s": status, "d": data}} and pushes {"a": action, "b": body}).
#include "core/json_read.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace dalvira::cloud::firebase::rtdb {

// A text frame holds at most this many UTF-16 units; a longer message goes as its frame count, then the parts.
inline constexpr int maxFrameSize = 16384;

// The frames of one message: the message itself, or its count followed by the parts. A part never ends inside a
// surrogate pair.
QStringList splitIntoFrames(const QString &message, int frameSize = maxFrameSize);

// Puts received frames back together: a frame of at most six characters that reads as a number announces how
// many frames the next message takes.
class FrameAssembler {
public:
    // The message completed by `frame`, if any.
    std::optional<QString> feed(const QString &frame);
    void reset();

private:
    int _expected = 0;
    QString _buffer;
    int _received = 0;
};

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request of the client.
QString encodeRequest(qint64 requestId, const QString &action, const Json &body);

struct ServerMessage {
    enum class Kind {
        handshake,     // host, sessionId, timestamp
        redirect,      // host: connect there instead
        shutdown,      // text: the server will not serve this client again
        controlError,  // text
        answer,        // requestId, status, data
        dataSet,       // path, data: the node at path is now data
        dataMerge,     // path, data: {relative path: value}
        listenRevoked, // path
        authRevoked,   // status, text
        ignored,       // a message this client has no use for
    };
    Kind kind = Kind::ignored;
    qint64 requestId = 0;
    QString status;
    Json data;
    QString path;
    QString host;
    QString sessionId;
    qint64 timestamp = 0;
    QString text;
};

// Reads one complete message. Throws ProtocolError when it is not JSON or not of the protocol's shape.
ServerMessage decodeMessage(const QString &message);

} // namespace dalvira::cloud::firebase::rtdb
