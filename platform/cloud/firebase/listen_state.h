#pragma once
// What one Listen stream has said about its targets, kept apart from the transport so that it can be followed
// message by message: the documents of every target, its resume token, and whether the server has confirmed
// it (CURRENT). Snapshots are taken only at a consistent point of the stream, the target change NO_CHANGE
// without targets that carries a read time, and only of targets that are current.

#include "core/ports/cloud.h"
#include "dalvira/ordered_listen.pb.h"
#include "google/firestore/v1/firestore.pb.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>

namespace dalvira::cloud::firebase {

// The distinct ids of `ids`, in order of first appearance, in groups of at most `perTarget`.
QList<QStringList> splitIds(const QStringList &ids, int perTarget);
// One snapshot of several query results: every document once, ordered by id.
QuerySnapshot mergeQuerySnapshots(const QList<QuerySnapshot> &parts);
// Whether `id` can name a document of a collection (Firestore refuses ".", ".." and ids with a slash).
bool isDocumentId(const QString &id);

struct TargetSpec {
    enum class Kind { document, collection, ids };
    Kind kind = Kind::document;
    QString path;    // the document's path, or the collection's
    QStringList ids; // Kind::ids: the documents asked for (at least one)
};

struct RefusedTarget {
    int targetId = 0;
    QString code; // the port's error code ("permission-denied", "invalid-argument", ...)
    QString message;
};

class ListenState {
public:
    // `database`: "projects/<project>/databases/<database>".
    explicit ListenState(QString database);

    const QString &database() const { return _database; }
    // "projects/<project>/databases/<database>/documents"
    const QString &documentsRoot() const { return _root; }

    // A new target; its id is new for this state.
    int add(TargetSpec spec);
    void remove(int targetId);
    bool contains(int targetId) const { return _targets.count(targetId) > 0; }
    // Listens to the target again from scratch under a new id (its documents and resume token forgotten).
    int relisten(int targetId);
    QList<int> targetIds() const;

    // The AddTarget message of a target, with its resume token when it has one.
    google::firestore::v1::Target targetMessage(int targetId) const;

    struct Outcome {
        // A consistent point: the snapshots of current targets may be raised.
        bool consistent = false;
        // Targets the server refused; they are gone from this state.
        QList<RefusedTarget> refused;
        // Targets whose document count disagrees with the server's (an existence filter): listen again.
        QList<int> mismatched;
    };
    Outcome apply(const dalvira::firestore::OrderedListenResponse &response);

    // The stream is gone: every target must be confirmed again; documents and resume tokens stay.
    void connectionLost();

    bool isCurrent(int targetId) const;
    QByteArray resumeToken(int targetId) const;
    // A document target's document (not existing while the server has sent none).
    DocumentSnapshot documentSnapshot(int targetId) const;
    QuerySnapshot querySnapshot(int targetId) const;

    // "users/u1" for "projects/p/databases/d/documents/users/u1"; empty when the name is outside the root.
    QString relativePath(const std::string &name) const;

private:
    struct Target {
        TargetSpec spec;
        QByteArray resumeToken;
        std::map<QString, Json> documents; // by path
        bool current = false;
    };
    Target *find(int targetId);
    template <typename F> void forTargets(const google::protobuf::RepeatedField<int> &ids, F f);

    QString _database;
    QString _root;
    int _nextId = 1;
    std::map<int, Target> _targets;
};

} // namespace dalvira::cloud::firebase
