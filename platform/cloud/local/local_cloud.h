#pragma once

// The embedded backend: the four cloud services over one SQLite database file that several player processes
// and the admin tool share. A connection's own writes reach its listeners at once; a commit made through another
// connection (another process, or another LocalCloudApp of this one) is noticed as soon as the system reports
// that the database's files changed, and a slow poll of the database's data version catches a report that never
// came.

#include "core/ports/clock.h"
#include "core/ports/cloud.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace dalvira::cloud {

namespace local {
class Backend;
} // namespace local

struct LocalCloudOptions {
    // Whether the database's files are watched for other connections' commits. Off where the file system
    // reports no changes (some network shares).
    bool watchFiles = true;
    // How often the data version is polled while the files are watched: only a safety net.
    Duration pollInterval = std::chrono::seconds(5);
    // How often it is polled when they are not (watching off, or refused by the system).
    Duration unwatchedPollInterval = std::chrono::milliseconds(250);
    // How often a connection that holds on-disconnect operations (a claim) proves that it is alive. A connection
    // that holds none does not beat: nothing depends on noticing its death.
    Duration heartbeatInterval = std::chrono::seconds(5);
    // How often the other connections' heartbeats are looked at.
    Duration livenessCheckInterval = std::chrono::seconds(1);
    // A connection whose heartbeat has not moved for this long is dead: its on-disconnect operations run.
    Duration deadAfter = std::chrono::seconds(15);
    // How long a statement waits for another connection's write lock before it gives up.
    Duration busyTimeout = std::chrono::seconds(5);
};

// The database file the player and the admin tool use: `--local-cloud PATH` (or `--local-cloud=PATH`) on the
// command line, else the environment variable DALVIRA_LOCAL_CLOUD, else cloud.sqlite in the application's data
// folder. `optionName` lets the admin tool read its own option with the same rules.
QString resolveLocalCloudPath(const QStringList &args, const QString &optionName = QStringLiteral("--local-cloud"));

class LocalCloudApp final : public CloudApp {
public:
    // Opens (and creates when missing) the database at `databasePath`. Throws CloudError("unavailable") when
    // the file cannot be opened or prepared.
    LocalCloudApp(QString databasePath, Clock &clock, LocalCloudOptions options = {});
    ~LocalCloudApp() override;
    LocalCloudApp(const LocalCloudApp &) = delete;
    LocalCloudApp &operator=(const LocalCloudApp &) = delete;

    DocumentStore &firestore() override;
    RealtimeDatabase &database() override;
    Authentication &auth() override;
    CallableFunctions &functions() override;

    // Runs this connection's on-disconnect operations, stops the timers and closes the database. Every later
    // call of the services fails with "unavailable". Called by the destructor too.
    void close();

    QString databasePath() const;
    // Where the media named by song and announcement documents live: the folder "media" beside the database.
    QString mediaDirectory() const;
    // This process's connection id (random, new for every LocalCloudApp).
    QString connectionId() const;

    // Direct access for the admin tool and for tests. All of them throw DocumentStoreError (documents) or
    // DatabaseError (nodes, import) with code "invalid-argument" for bad input and "unavailable" when the
    // database refuses (busy, closed).
    std::optional<Json> getDocument(const QString &path);
    void setDocument(const QString &path, const Json &data);
    void deleteDocument(const QString &path);
    // Paths of the existing documents whose path starts with `prefix`, in order.
    QStringList listDocuments(const QString &prefix = QString());
    // Applies every change in one transaction: a value writes the document, none deletes it.
    void writeDocuments(const QList<std::pair<QString, std::optional<Json>>> &changes);

    Json getNode(const QString &path);
    void setNode(const QString &path, const Json &value);

    // The whole tree: {"documents": {path: fields}, "database": tree}.
    Json exportAll();
    enum class ImportMode { replace, merge };
    // Checks the whole input first, then writes it in one transaction: `replace` drops every document and node
    // that the input does not hold; `merge` keeps them.
    void importAll(const Json &tree, ImportMode mode = ImportMode::replace);

    // The live connections: id → time of their last heartbeat in ms since the epoch (for the admin tool). A
    // connection that holds no on-disconnect operation does not beat and is dropped from the list 15 s after it
    // opened or last held one; it comes back when it registers one.
    QList<std::pair<QString, qint64>> connections();

private:
    std::shared_ptr<local::Backend> _backend;
    std::unique_ptr<DocumentStore> _firestore;
    std::unique_ptr<RealtimeDatabase> _database;
    std::unique_ptr<Authentication> _auth;
    std::unique_ptr<CallableFunctions> _functions;
};

} // namespace dalvira::cloud
