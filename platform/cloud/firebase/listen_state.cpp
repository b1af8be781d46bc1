#include "platform/cloud/firebase/listen_state.h"

#include "platform/cloud/firebase/firestore_values.h"

#include <QSet>

#include <algorithm>

namespace dalvira::cloud::firebase {

namespace v1 = google::firestore::v1;
using dalvira::firestore::OrderedListenResponse;

QList<QStringList> splitIds(const QStringList &ids, int perTarget) {
    QList<QStringList> groups;
    QSet<QString> seen;
    for (const QString &id : ids) {
        if (seen.contains(id))
            continue;
        seen.insert(id);
        if (groups.isEmpty() || groups.last().size() >= std::max(1, perTarget))
            groups.append(QStringList());
        groups.last().append(id);
    }
    return groups;
}

QuerySnapshot mergeQuerySnapshots(const QList<QuerySnapshot> &parts) {
    std::map<std::pair<QString, QString>, DocumentSnapshot> byId;
    bool fromCache = false;
    for (const auto &part : parts) {
        fromCache = fromCache || part.fromCache;
        for (const auto &doc : part.documents)
            byId.insert_or_assign({doc.id, doc.path}, doc);
    }
    QuerySnapshot merged;
    merged.fromCache = fromCache;
    for (auto &[key, doc] : byId)
        merged.documents.append(doc);
    return merged;
}

bool isDocumentId(const QString &id) {
    return !id.isEmpty() && !id.contains(u'/') && id != QLatin1String(".") && id != QLatin1String("..");
}

namespace {

QString portCode(int grpcCode) {
    // google.rpc.Code, as the port names them.
    switch (grpcCode) {
    case 1:
        return QStringLiteral("cancelled");
    case 3:
        return QStringLiteral("invalid-argument");
    case 4:
        return QStringLiteral("deadline-exceeded");
    case 5:
        return QStringLiteral("not-found");
    case 7:
        return QStringLiteral("permission-denied");
    case 8:
        return QStringLiteral("resource-exhausted");
    case 9:
        return QStringLiteral("failed-precondition");
    case 10:
        return QStringLiteral("aborted");
    case 11:
        return QStringLiteral("out-of-range");
    case 12:
        return QStringLiteral("unimplemented");
    case 13:
        return QStringLiteral("internal");
    case 14:
        return QStringLiteral("unavailable");
    case 16:
        return QStringLiteral("unauthenticated");
    default:
        return QStringLiteral("unknown");
    }
}

} // namespace

ListenState::ListenState(QString database) : _database(std::move(database)), _root(_database + "/documents") {}

int ListenState::add(TargetSpec spec) {
    const int id = _nextId++;
    _targets[id].spec = std::move(spec);
    return id;
}

void ListenState::remove(int targetId) {
    _targets.erase(targetId);
}

int ListenState::relisten(int targetId) {
    auto it = _targets.find(targetId);
    if (it == _targets.end())
        return 0;
    TargetSpec spec = it->second.spec;
    _targets.erase(it);
    return add(std::move(spec));
}

QList<int> ListenState::targetIds() const {
    QList<int> ids;
    for (const auto &[id, target] : _targets)
        ids.append(id);
    return ids;
}

ListenState::Target *ListenState::find(int targetId) {
    auto it = _targets.find(targetId);
    return it == _targets.end() ? nullptr : &it->second;
}

template <typename F> void ListenState::forTargets(const google::protobuf::RepeatedField<int> &ids, F f) {
    if (ids.empty()) {
        for (auto &[id, target] : _targets)
            f(id, target);
        return;
    }
    for (int id : ids)
        if (Target *t = find(id))
            f(id, *t);
}

v1::Target ListenState::targetMessage(int targetId) const {
    v1::Target message;
    auto it = _targets.find(targetId);
    if (it == _targets.end())
        return message;
    const Target &target = it->second;
    message.set_target_id(targetId);
    if (!target.resumeToken.isEmpty())
        message.set_resume_token(target.resumeToken.toStdString());
    const TargetSpec &spec = target.spec;
    if (spec.kind == TargetSpec::Kind::document) {
        message.mutable_documents()->add_documents((_root + u'/' + spec.path).toStdString());
        return message;
    }
    const qsizetype slash = spec.path.lastIndexOf(u'/');
    const QString parent = slash < 0 ? _root : _root + u'/' + spec.path.left(slash);
    auto *query = message.mutable_query();
    query->set_parent(parent.toStdString());
    auto *structured = query->mutable_structured_query();
    structured->add_from()->set_collection_id(spec.path.mid(slash + 1).toStdString());
    if (spec.kind == TargetSpec::Kind::ids) {
        auto *filter = structured->mutable_where()->mutable_field_filter();
        filter->mutable_field()->set_field_path("__name__");
        filter->set_op(v1::StructuredQuery::FieldFilter::IN);
        auto *values = filter->mutable_value()->mutable_array_value();
        for (const QString &id : spec.ids)
            values->add_values()->set_reference_value((_root + u'/' + spec.path + u'/' + id).toStdString());
    }
    return message;
}

QString ListenState::relativePath(const std::string &name) const {
    const QString full = QString::fromStdString(name);
    const QString prefix = _root + u'/';
    return full.startsWith(prefix) ? full.mid(prefix.size()) : QString();
}

ListenState::Outcome ListenState::apply(const OrderedListenResponse &response) {
    Outcome outcome;
    switch (response.response_type_case()) {
    case OrderedListenResponse::kTargetChange: {
        const v1::TargetChange &change = response.target_change();
        const QByteArray token = QByteArray::fromStdString(change.resume_token());
        switch (change.target_change_type()) {
        case v1::TargetChange::NO_CHANGE:
            if (change.target_ids().empty() && change.has_read_time())
                outcome.consistent = true;
            break;
        case v1::TargetChange::ADD:
            break;
        case v1::TargetChange::REMOVE:
            // A removal without a cause answers our own RemoveTarget; one with a cause is a refusal.
            if (change.has_cause() && change.cause().code() != 0) {
                for (int id : change.target_ids()) {
                    if (!contains(id))
                        continue;
                    outcome.refused.append(
                        {id, portCode(change.cause().code()), QString::fromStdString(change.cause().message())});
                    _targets.erase(id);
                }
            }
            return outcome;
        case v1::TargetChange::CURRENT:
            forTargets(change.target_ids(), [](int, Target &t) { t.current = true; });
            break;
        case v1::TargetChange::RESET:
            forTargets(change.target_ids(), [](int, Target &t) {
                t.documents.clear();
                t.current = false;
            });
            break;
        default:
            break;
        }
        if (!token.isEmpty())
            forTargets(change.target_ids(), [&token](int, Target &t) { t.resumeToken = token; });
        break;
    }
    case OrderedListenResponse::kDocumentChange: {
        const auto &change = response.document_change();
        const QString path = relativePath(change.document().name());
        if (path.isEmpty())
            break;
        const Json fields = decodeFields(change.document().fields(), _root);
        for (int id : change.target_ids())
            if (Target *t = find(id))
                t->documents.insert_or_assign(path, fields);
        for (int id : change.removed_target_ids())
            if (Target *t = find(id))
                t->documents.erase(path);
        break;
    }
    case OrderedListenResponse::kDocumentDelete: {
        const QString path = relativePath(response.document_delete().document());
        for (int id : response.document_delete().removed_target_ids())
            if (Target *t = find(id))
                t->documents.erase(path);
        break;
    }
    case OrderedListenResponse::kDocumentRemove: {
        const QString path = relativePath(response.document_remove().document());
        for (int id : response.document_remove().removed_target_ids())
            if (Target *t = find(id))
                t->documents.erase(path);
        break;
    }
    case OrderedListenResponse::kFilter: {
        const auto &filter = response.filter();
        if (Target *t = find(filter.target_id()))
            if (qsizetype(t->documents.size()) != filter.count())
                outcome.mismatched.append(filter.target_id());
        break;
    }
    default:
        break;
    }
    return outcome;
}

void ListenState::connectionLost() {
    for (auto &[id, target] : _targets)
        target.current = false;
}

bool ListenState::isCurrent(int targetId) const {
    auto it = _targets.find(targetId);
    return it != _targets.end() && it->second.current;
}

QByteArray ListenState::resumeToken(int targetId) const {
    auto it = _targets.find(targetId);
    return it == _targets.end() ? QByteArray() : it->second.resumeToken;
}

DocumentSnapshot ListenState::documentSnapshot(int targetId) const {
    DocumentSnapshot snapshot;
    auto it = _targets.find(targetId);
    if (it == _targets.end())
        return snapshot;
    snapshot.path = it->second.spec.path;
    snapshot.id = snapshot.path.section(u'/', -1);
    auto doc = it->second.documents.find(snapshot.path);
    if (doc != it->second.documents.end()) {
        snapshot.exists = true;
        snapshot.data = doc->second;
    }
    return snapshot;
}

QuerySnapshot ListenState::querySnapshot(int targetId) const {
    QuerySnapshot snapshot;
    auto it = _targets.find(targetId);
    if (it == _targets.end())
        return snapshot;
    const QString prefix = it->second.spec.path + u'/';
    for (const auto &[path, data] : it->second.documents) {
        // Only the collection's own documents, never those of a nested collection.
        if (!path.startsWith(prefix) || path.indexOf(u'/', prefix.size()) >= 0)
            continue;
        snapshot.documents.append(DocumentSnapshot{path, path.mid(prefix.size()), true, data});
    }
    std::sort(snapshot.documents.begin(), snapshot.documents.end(),
              [](const DocumentSnapshot &a, const DocumentSnapshot &b) { return a.id < b.id; });
    return snapshot;
}

} // namespace dalvira::cloud::firebase
