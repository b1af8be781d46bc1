#include "platform/cloud/firebase/database_endpoint.h"

#include <QUrlQuery>

namespace dalvira::cloud::firebase {

std::optional<DatabaseEndpoint> DatabaseEndpoint::fromConfig(const FirebaseConfig &config) {
    DatabaseEndpoint e;
    if (!config.databaseUrl.isEmpty()) {
        const QUrl url(config.databaseUrl);
        if (!url.isValid() || url.host().isEmpty())
            return std::nullopt;
        e.host = url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
        e.secure = url.scheme() != u"http" && url.scheme() != u"ws";
        e.ns = QUrlQuery(url).queryItemValue(QStringLiteral("ns"));
        if (e.ns.isEmpty())
            e.ns = url.host().section(u'.', 0, 0);
    } else if (config.hasProject()) {
        e.ns = config.projectId + QStringLiteral("-default-rtdb");
        e.host = e.ns + QStringLiteral(".firebaseio.com");
    } else {
        return std::nullopt;
    }
    if (config.databaseEmulator) {
        const QString host = config.databaseEmulator->host.contains(u':') ? u'[' + config.databaseEmulator->host + u']'
                                                                          : config.databaseEmulator->host;
        e.host = QStringLiteral("%1:%2").arg(host).arg(config.databaseEmulator->port);
        e.secure = false;
        e.emulator = true;
    }
    return e;
}

QUrl DatabaseEndpoint::socketUrl(const QString &atHost, const QString &lastSessionId) const {
    QUrl url(QStringLiteral("%1://%2/.ws").arg(secure ? QStringLiteral("wss") : QStringLiteral("ws"), atHost));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), QStringLiteral("5"));
    query.addQueryItem(QStringLiteral("ns"), ns);
    if (!lastSessionId.isEmpty())
        query.addQueryItem(QStringLiteral("ls"), lastSessionId);
    url.setQuery(query);
    return url;
}

} // namespace dalvira::cloud::firebase
