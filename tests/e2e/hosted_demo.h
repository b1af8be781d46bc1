#pragma once
// The demo on the local stand-ins of a hosted project, for the tests and benches that run the player built for
// them (Dalvira-peers) inside tests/peers/with-peers.js: the demo's documents made by the admin tool and written
// by the owner's official client, its media served over HTTP behind the port the functions' links name, and a
// computer's network of relays that a test can cut.
#include "tests/e2e/demo_plan.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/firebase_peers.h"
#include "tests/support/media_http_server.h"
#include "tests/support/tcp_relay.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace dalvira::e2e {

using Json = nlohmann::ordered_json;

inline const QString player = QStringLiteral("Dalvira-peers");
inline const QString ownerPath = QStringLiteral("users/demo-owner/");

inline QJsonObject toQt(const Json &value) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(value.dump())).object();
}

inline Json fromQt(const QJsonValue &value) {
    return Json::parse(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString());
}

// The milliseconds since midnight that the plan reads at `utc` (the backend's zone, UTC+03:00).
inline qint64 planTimeOfDay(const QDateTime &utc) {
    return utc.addSecs(3 * 3600).time().msecsSinceStartOfDay();
}

// Every service of one computer behind relays: the network of that computer, which the test can cut.
class Network {
public:
    Network(const test::FirebasePeers &peers, quint16 mediaPort, quint16 mediaTarget) {
        const auto add = [this](const std::optional<test::FirebasePeers::EmulatorHost> &host, const char *variable) {
            if (!host)
                return;
            _relays.push_back(std::make_unique<test::TcpRelay>(host->host, host->port));
            _relays.back()->open();
            _environment.insert(QString::fromLatin1(variable),
                                QStringLiteral("127.0.0.1:%1").arg(_relays.back()->port()));
        };
        add(peers.auth, "FIREBASE_AUTH_EMULATOR_HOST");
        add(peers.functions, "DALVIRA_FUNCTIONS_EMULATOR_HOST");
        add(peers.database, "FIREBASE_DATABASE_EMULATOR_HOST");
        add(peers.firestore, "FIRESTORE_EMULATOR_HOST");
        // The links the functions hand out name the media port: the relay takes it, the server sits behind.
        _relays.push_back(std::make_unique<test::TcpRelay>(QStringLiteral("127.0.0.1"), mediaTarget, mediaPort));
        _mediaOpen = _relays.back()->open();
    }
    bool ready() const { return _mediaOpen; }
    const QProcessEnvironment &environment() const { return _environment; }
    void cut() {
        for (auto &relay : _relays)
            relay->close();
    }
    bool restore() {
        bool ok = true;
        for (auto &relay : _relays)
            ok = relay->open() && ok;
        return ok;
    }

private:
    std::vector<std::unique_ptr<test::TcpRelay>> _relays;
    QProcessEnvironment _environment;
    bool _mediaOpen = false;
};

class HostedDemo {
public:
    test::FirebasePeers peers = test::FirebasePeers::fromEnvironment();

    // Seeds the demo and starts the owner's client and the media server; what failed, or nothing.
    QString setUp() {
        const QString missing = peers.missing(true, true, true, true);
        if (!missing.isEmpty())
            return missing;
        if (peers.mediaPort() == 0)
            return QStringLiteral("no media port (with-peers.js --media-base-url)");
        const QString db = _seed.filePath("backend/cloud.sqlite");
        QDir().mkpath(_seed.filePath("backend"));
        if (tool(db, {"demo"}).exitCode != 0)
            return QStringLiteral("the admin tool made no demo");
        const ToolResult exported = tool(db, {"export"});
        _documents = Json::parse(exported.out.toStdString(), nullptr, false);
        if (exported.exitCode != 0 || !_documents.is_object())
            return QStringLiteral("the admin tool exported nothing");
        _documents = _documents["documents"];
        _media = std::make_unique<test::MediaHttpServer>(_seed.filePath("backend"));
        if (!_media->listen())
            return QStringLiteral("the media server cannot listen");
        _owner = std::make_unique<test::SecondClient>(peers);
        if (!_owner->start())
            return QStringLiteral("the owner's client did not start: ") + _owner->errorOutput();
        return {};
    }

    // The demo's document as the admin tool made it.
    Json document(const QString &path) const { return _documents.value(path.toStdString(), Json()); }

    static QList<Item> itemsOf(const Json &playlist) {
        QList<Item> items;
        if (!playlist.is_object() || !playlist.contains("entries"))
            return items;
        for (const auto &entry : playlist["entries"])
            items.append({QString::fromStdString(entry["item"]["id"].get<std::string>()),
                          parseLength(QString::fromStdString(entry["item"]["duration"].get<std::string>()))});
        return items;
    }

    // The owner writes a document with the official client, as the owner's panel does.
    bool writeDocument(const QString &path, const Json &data) {
        const QJsonObject answer =
            _owner->call({{"cmd", "setDocument"}, {"path", path}, {"data", toQt(data)}, {"merge", false}});
        if (!answer.value("ok").toBool())
            qWarning().noquote() << "setDocument" << path << "failed:" << QJsonDocument(answer).toJson();
        return answer.value("ok").toBool();
    }
    Json readDocument(const QString &path) {
        const QJsonObject answer = _owner->call({{"cmd", "getDocument"}, {"path", path}});
        return answer.value("exists").toBool() ? fromQt(answer.value("data")) : Json();
    }
    // The demo data as it was seeded, written again, and no branch held: every run starts from the same plan.
    bool resetBackend() {
        for (const auto &[path, data] : _documents.items())
            if (!writeDocument(QString::fromStdString(path), data))
                return false;
        const QJsonObject cleared = _owner->call({{"cmd", "set"}, {"path", "/"}, {"value", QJsonValue()}});
        return cleared.value("ok").toBool();
    }

    // A new media file, a copy of one of the demo's (names relative to the media folder).
    bool addMedia(const QString &file, const QString &copyOf) {
        const QString media = _seed.filePath("backend/media/");
        return QFile::exists(media + file) || QFile::copy(media + copyOf, media + file);
    }

    // Whether the media server has been asked for every one of `files`.
    bool mediaRequested(const QStringList &files) const {
        for (const QString &file : files) {
            bool asked = false;
            for (const auto &request : _media->requests())
                asked = asked || (request.method == "GET" && request.path == "/media/" + file);
            if (!asked)
                return false;
        }
        return true;
    }
    // Every media file of the demo.
    QStringList demoFiles() const {
        QStringList files;
        for (const auto &[path, data] : _documents.items())
            if (data.contains("file"))
                files << QString::fromStdString(data["file"].get<std::string>());
        return files;
    }

    quint16 mediaServerPort() const { return _media->port(); }
    // A computer's network: relays to every peer and to the media.
    Network network() const { return Network(peers, peers.mediaPort(), _media->port()); }

private:
    QTemporaryDir _seed;
    Json _documents;
    std::unique_ptr<test::MediaHttpServer> _media;
    std::unique_ptr<test::SecondClient> _owner;
};

} // namespace dalvira::e2e
