#include "host/backend_choice.h"

namespace dalvira::host {

namespace {

// "--local-cloud PATH" or "--local-cloud=PATH" with a path; the option without one names nothing.
bool namesLocalCloud(const QStringList &arguments) {
    static const QString option = QStringLiteral("--local-cloud");
    static const QString prefix = option + u'=';
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == option && i + 1 < arguments.size() && !arguments[i + 1].isEmpty())
            return true;
        if (arguments[i].startsWith(prefix) && arguments[i].size() > prefix.size())
            return true;
    }
    return false;
}

} // namespace

Backend chooseBackend(const QStringList &arguments, const QString &localCloudVariable, bool hostedProject) {
    if (namesLocalCloud(arguments) || !localCloudVariable.isEmpty())
        return Backend::local;
    return hostedProject ? Backend::hosted : Backend::local;
}

QString describeBackend(Backend backend, const QString &localDatabase, const cloud::firebase::FirebaseConfig &config) {
    if (backend == Backend::local)
        return QStringLiteral("local ") + localDatabase;
    QString text = QStringLiteral("hosted ") + config.projectId;
    QStringList emulators;
    const auto add = [&emulators](const char *service, const std::optional<cloud::firebase::EmulatorHost> &at) {
        if (!at)
            return;
        const QString name = at->host.contains(u':') ? u'[' + at->host + u']' : at->host;
        emulators << QStringLiteral("%1 %2:%3").arg(QLatin1String(service), name).arg(at->port);
    };
    add("auth", config.authEmulator);
    add("functions", config.functionsEmulator);
    add("database", config.databaseEmulator);
    add("firestore", config.firestoreEmulator);
    if (!emulators.isEmpty())
        text += QStringLiteral(" (emulators: ") + emulators.join(QStringLiteral(", ")) + u')';
    return text;
}

} // namespace dalvira::host
