#pragma once
// The document store of the hosted Firestore service over its gRPC wire protocol: every listener of this
// store shares one Listen stream, run on gRPC's own threads and handed to the Qt main thread message by
// message. The stream comes back after a cut with the targets' resume tokens, waiting 1 s, then longer up to
// 5 s (with jitter) between attempts that fail.
//
// The last snapshot of every listened document and query is kept on disk. A listener gets the disk copy at
// once, marked fromCache, and the server's snapshot when the server has confirmed it: a player started during
// an outage plays the last known plan instead of waiting, and one started while the backend answers replaces
// the copy within moments. While the stream is down (after a reconnection that failed), every listener gets
// its last snapshot again marked fromCache, so that the player can say that it plays what it last knew.

#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/firebase/id_tokens.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace dalvira::cloud::firebase {

struct FirestoreOptions {
    QString projectId;
    QString databaseId = QStringLiteral("(default)");
    // Set: a plain-text channel to this emulator. Otherwise TLS to `host` on port 443.
    std::optional<EmulatorHost> emulator;
    QString host = QStringLiteral("firestore.googleapis.com");
    // The file that keeps the last snapshots; empty keeps none.
    QString snapshotFile;
    // Waits between failed attempts to open the stream: the first, growing twice each time up to the last.
    // The longest wait is short: a shop whose network comes back must be on the live plan within seconds.
    Duration firstRetry = std::chrono::seconds(1);
    Duration maxRetry = std::chrono::seconds(5);
    // The channel's own reconnection, under the stream's: at most this long, so that the two waits never add
    // up to much more than the stream's.
    Duration channelMaxRetry = std::chrono::seconds(2);
    // gRPC keepalive pings on an idle connection, so that a connection that died silently is noticed.
    Duration keepAliveTime = std::chrono::seconds(60);
    Duration keepAliveTimeout = std::chrono::seconds(20);
    // Ids of one "in" target (the service's limit for one "in" condition); a listener with more spreads
    // them over several targets and merges their results.
    int idsPerTarget = DocumentStore::maxInQueryIds;

    // The deployment's project, its emulator when the environment names one, and the snapshot file in
    // `cacheFolder`.
    static FirestoreOptions fromConfig(const FirebaseConfig &config, const QString &cacheFolder);
};

class FirestoreDocumentStore final : public DocumentStore {
public:
    // `tokens` (may be null) gives the bearer token of the signed-in user; it must outlive the store.
    FirestoreDocumentStore(FirestoreOptions options, Clock &clock, IdTokens *tokens = nullptr);
    ~FirestoreDocumentStore() override;
    FirestoreDocumentStore(const FirestoreDocumentStore &) = delete;
    FirestoreDocumentStore &operator=(const FirestoreDocumentStore &) = delete;

    Stream<DocumentSnapshot> watchDocument(QString path) override;
    Stream<QuerySnapshot> watchCollection(QString collectionPath) override;
    Stream<QuerySnapshot> watchDocumentsWithIds(QString collectionPath, QStringList ids) override;

    // Whether the Listen stream is open and the server has answered on it.
    bool isOnline() const;

    class Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace dalvira::cloud::firebase
