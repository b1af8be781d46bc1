#include "platform/cloud/firebase/snapshot_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace dalvira::cloud::firebase {

Q_LOGGING_CATEGORY(lcSnapshots, "dalvira.firestore.snapshots", QtWarningMsg)

namespace {

bool exec(QSqlQuery &query, QString *why, bool *damaged = nullptr) {
    if (query.exec())
        return true;
    *why = query.lastError().text();
    // SQLITE_CORRUPT (11) and SQLITE_NOTADB (26): the file itself is bad, not merely busy.
    const QString code = query.lastError().nativeErrorCode();
    if (damaged)
        *damaged = code == QLatin1String("11") || code == QLatin1String("26");
    return false;
}

} // namespace

SnapshotStore::SnapshotStore(QString filePath) : _filePath(std::move(filePath)) {
    if (_filePath.isEmpty())
        return;
    if (!open())
        reopenAfterFailure(QStringLiteral("cannot be opened"));
}

SnapshotStore::~SnapshotStore() {
    close();
}

bool SnapshotStore::open() {
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    const QString name = QStringLiteral("firestore-snapshots-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(_filePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        bool ok = db.open();
        QString why = db.lastError().text();
        if (ok) {
            QSqlQuery create(db);
            create.prepare(QStringLiteral("CREATE TABLE IF NOT EXISTS snapshots (project TEXT NOT NULL, "
                                          "target TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (project, target))"));
            ok = exec(create, &why);
            if (ok) {
                // A file that only looks like a database fails here, on its first read.
                QSqlQuery check(db);
                check.prepare(QStringLiteral("SELECT count(*) FROM snapshots"));
                ok = exec(check, &why);
            }
        }
        if (!ok) {
            qCWarning(lcSnapshots) << "snapshot file" << _filePath << "unusable:" << why;
            db.close();
        }
        if (ok) {
            _connection = name;
            return true;
        }
    }
    QSqlDatabase::removeDatabase(name);
    return false;
}

void SnapshotStore::close() {
    if (_connection.isEmpty())
        return;
    const QString name = std::exchange(_connection, QString());
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

bool SnapshotStore::reopenAfterFailure(const QString &why) {
    close();
    qCWarning(lcSnapshots) << "snapshot file" << _filePath << why << "- set aside and started anew";
    const QString aside = _filePath + QStringLiteral(".corrupt");
    QFile::remove(aside);
    if (QFile::exists(_filePath) && !QFile::rename(_filePath, aside))
        QFile::remove(_filePath);
    for (const char *suffix : {"-journal", "-wal", "-shm"})
        QFile::remove(_filePath + QLatin1String(suffix));
    if (open())
        return true;
    qCWarning(lcSnapshots) << "snapshot file" << _filePath << "cannot be created; snapshots are not kept";
    return false;
}

std::optional<Json> SnapshotStore::read(const QString &project, const QString &target) {
    if (!isOpen())
        return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(_connection, false));
    query.prepare(QStringLiteral("SELECT body FROM snapshots WHERE project = ? AND target = ?"));
    query.addBindValue(project);
    query.addBindValue(target);
    QString why;
    bool damaged = false;
    if (!exec(query, &why, &damaged)) {
        if (damaged)
            reopenAfterFailure(QStringLiteral("cannot be read (%1)").arg(why));
        else
            qCWarning(lcSnapshots) << "snapshot of" << target << "cannot be read:" << why;
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    const Json body = Json::parse(query.value(0).toString().toStdString(), nullptr, false);
    if (body.is_discarded()) {
        qCWarning(lcSnapshots) << "snapshot of" << target << "cannot be read; ignored";
        return std::nullopt;
    }
    return body;
}

void SnapshotStore::write(const QString &project, const QString &target, const Json &snapshot) {
    if (!isOpen())
        return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSqlQuery query(QSqlDatabase::database(_connection, false));
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO snapshots (project, target, body) VALUES (?, ?, ?)"));
        query.addBindValue(project);
        query.addBindValue(target);
        query.addBindValue(QString::fromStdString(snapshot.dump()));
        QString why;
        bool damaged = false;
        if (exec(query, &why, &damaged))
            return;
        if (!damaged) {
            qCWarning(lcSnapshots) << "snapshot of" << target << "not kept:" << why;
            return;
        }
        if (attempt > 0 || !reopenAfterFailure(QStringLiteral("cannot be written (%1)").arg(why)))
            return;
    }
}

} // namespace dalvira::cloud::firebase
