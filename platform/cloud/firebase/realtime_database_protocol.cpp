#include "platform/cloud/firebase/realtime_database_protocol.h"

namespace dalvira::cloud::firebase::rtdb {

QStringList splitIntoFrames(const QString &message, int frameSize) {
    if (message.size() <= frameSize)
        return {message};
    QStringList parts;
    qsizetype at = 0;
    while (at < message.size()) {
        qsizetype len = std::min<qsizetype>(frameSize, message.size() - at);
        if (at + len < message.size() && message.at(at + len - 1).isHighSurrogate())
            --len;
        parts.append(message.mid(at, len));
        at += len;
    }
    parts.prepend(QString::number(parts.size()));
    return parts;
}

std::optional<QString> FrameAssembler::feed(const QString &frame) {
    if (_expected == 0) {
        bool isCount = false;
        const int count = frame.size() <= 6 ? frame.toInt(&isCount) : 0;
        if (isCount && count > 0) {
            _expected = count;
            _received = 0;
            _buffer.clear();
            return std::nullopt;
        }
        return frame;
    }
    _buffer += frame;
    if (++_received < _expected)
        return std::nullopt;
    _expected = 0;
    return std::exchange(_buffer, QString());
}

void FrameAssembler::reset() {
    _expected = 0;
    _received = 0;
    _buffer.clear();
}

QString encodeRequest(qint64 requestId, const QString &action, const Json &body) {
    const Json message{{"t", "d"}, {"d", {{"r", requestId}, {"a", action.toStdString()}, {"b", body}}}};
    return QString::fromStdString(message.dump());
}

namespace {

QString text(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return QString();
    if (!it->is_string())
        throw ProtocolError(std::string("\"") + key + "\" is not text");
    return json::toQString(*it);
}

const Json &objectAt(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        throw ProtocolError(std::string("\"") + key + "\" is not an object");
    return *it;
}

ServerMessage control(const Json &d) {
    ServerMessage m;
    const QString type = text(d, "t");
    const Json payload = d.contains("d") ? d["d"] : Json();
    if (type == u"h") {
        if (!payload.is_object())
            throw ProtocolError("a handshake without its data");
        m.kind = ServerMessage::Kind::handshake;
        m.host = text(payload, "h");
        m.sessionId = text(payload, "s");
        if (auto ts = payload.find("ts"); ts != payload.end() && ts->is_number())
            m.timestamp = ts->get<qint64>();
    } else if (type == u"r") {
        m.kind = ServerMessage::Kind::redirect;
        m.host = payload.is_string() ? json::toQString(payload) : QString();
        if (m.host.isEmpty())
            throw ProtocolError("a redirect without a host");
    } else if (type == u"s") {
        m.kind = ServerMessage::Kind::shutdown;
        m.text = payload.is_string() ? json::toQString(payload) : QString();
    } else if (type == u"e") {
        m.kind = ServerMessage::Kind::controlError;
        m.text = payload.is_string() ? json::toQString(payload) : QString::fromStdString(payload.dump());
    }
    return m;
}

ServerMessage data(const Json &d) {
    ServerMessage m;
    if (auto r = d.find("r"); r != d.end()) {
        if (!r->is_number_integer())
            throw ProtocolError("a request number that is not an integer");
        const Json &body = objectAt(d, "b");
        m.kind = ServerMessage::Kind::answer;
        m.requestId = r->get<qint64>();
        m.status = text(body, "s");
        m.data = body.contains("d") ? body["d"] : Json();
        return m;
    }
    const QString action = text(d, "a");
    const Json &body = objectAt(d, "b");
    if (action == u"d" || action == u"m") {
        // Tagged updates belong to queries with filters, which this client never makes.
        if (body.contains("t") && !body["t"].is_null())
            return m;
        m.kind = action == u"d" ? ServerMessage::Kind::dataSet : ServerMessage::Kind::dataMerge;
        m.path = text(body, "p");
        m.data = body.contains("d") ? body["d"] : Json();
    } else if (action == u"c") {
        m.kind = ServerMessage::Kind::listenRevoked;
        m.path = text(body, "p");
    } else if (action == u"ac") {
        m.kind = ServerMessage::Kind::authRevoked;
        m.status = text(body, "s");
        m.text = body.contains("d") && body["d"].is_string() ? json::toQString(body["d"]) : QString();
    }
    return m;
}

} // namespace

ServerMessage decodeMessage(const QString &message) {
    Json parsed;
    try {
        parsed = Json::parse(message.toStdString());
    } catch (const Json::exception &) {
        throw ProtocolError("a message that is not JSON");
    }
    if (!parsed.is_object())
        throw ProtocolError("a message that is not an object");
    const QString type = text(parsed, "t");
    const Json &d = objectAt(parsed, "d");
    if (type == u"c")
        return control(d);
    if (type == u"d")
        return data(d);
    throw ProtocolError("a message of unknown type");
}

} // namespace dalvira::cloud::firebase::rtdb
