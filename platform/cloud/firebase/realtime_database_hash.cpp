#include "platform/cloud/firebase/realtime_database_hash.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dalvira::cloud::firebase {

namespace {

std::optional<qint64> keyAsInt(const QString &key) {
    static const QRegularExpression integer(QStringLiteral("^-?(0*)\\d{1,10}$"));
    if (!integer.match(key).hasMatch())
        return std::nullopt;
    const qint64 v = key.toLongLong();
    if (v < -2147483648LL || v > 2147483647LL)
        return std::nullopt;
    return v;
}

QString ieee754Hex(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return QStringLiteral("%1").arg(bits, 16, 16, QLatin1Char('0'));
}

double asDouble(const Json &n) {
    if (n.is_number_unsigned())
        return double(n.get<std::uint64_t>());
    if (n.is_number_integer())
        return double(n.get<std::int64_t>());
    return n.get<double>();
}

QString priorityText(const Json &priority) {
    if (priority.is_number())
        return QStringLiteral("number:") + ieee754Hex(asDouble(priority));
    return QStringLiteral("string:") + json::toQString(priority);
}

QString sha1Base64(const QString &text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toBase64());
}

const Json *priorityOf(const Json &node) {
    if (!node.is_object())
        return nullptr;
    auto it = node.find(".priority");
    return it == node.end() || it->is_null() ? nullptr : &*it;
}

// Priority order: none, then numbers ascending, then text by code units.
int comparePriorities(const Json *a, const Json *b) {
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    if (a->is_number() != b->is_number())
        return a->is_number() ? -1 : 1;
    if (a->is_number()) {
        const double x = asDouble(*a), y = asDouble(*b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const auto x = json::toQString(*a).toStdU16String(), y = json::toQString(*b).toStdU16String();
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // namespace

int compareDatabaseKeys(const QString &a, const QString &b) {
    if (a == b)
        return 0;
    const auto ia = keyAsInt(a), ib = keyAsInt(b);
    if (ia && ib)
        return *ia == *ib ? int(a.size() - b.size()) : (*ia < *ib ? -1 : 1);
    if (ia || ib)
        return ia ? -1 : 1;
    return a.toStdU16String() < b.toStdU16String() ? -1 : 1;
}

QString databaseHash(const Json &stored) {
    if (stored.is_null())
        return QString();
    QString text;
    const Json *priority = priorityOf(stored);
    if (priority)
        text += QStringLiteral("priority:") + priorityText(*priority) + u':';
    const Json *leaf = &stored;
    if (stored.is_object()) {
        auto v = stored.find(".value");
        leaf = v == stored.end() ? nullptr : &*v;
    }
    if (leaf) {
        if (leaf->is_boolean())
            text += QStringLiteral("boolean:") + (leaf->get<bool>() ? QStringLiteral("true") : QStringLiteral("false"));
        else if (leaf->is_number())
            text += QStringLiteral("number:") + ieee754Hex(asDouble(*leaf));
        else
            text += QStringLiteral("string:") + json::toQString(*leaf);
        return sha1Base64(text);
    }
    struct Child {
        QString key;
        const Json *node;
    };
    std::vector<Child> children;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.key() != ".priority")
            children.push_back({QString::fromStdString(it.key()), &it.value()});
    std::sort(children.begin(), children.end(), [](const Child &a, const Child &b) {
        const int byPriority = comparePriorities(priorityOf(*a.node), priorityOf(*b.node));
        return byPriority != 0 ? byPriority < 0 : compareDatabaseKeys(a.key, b.key) < 0;
    });
    for (const auto &child : children) {
        const QString h = databaseHash(*child.node);
        if (!h.isEmpty())
            text += u':' + child.key + u':' + h;
    }
    return text.isEmpty() ? QString() : sha1Base64(text);
}

} // namespace dalvira::cloud::firebase
