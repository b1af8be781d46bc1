// dalvira-cloud: the admin command line of the embedded backend.

#include "tools/dalvira-cloud/demo_data.h"

#include "app/model/cloud_documents.h"
#include "platform/clock/system_clock.h"
#include "platform/cloud/local/local_cloud.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace dalvira;
using namespace dalvira::cloud;

namespace {

const char *usage = R"(usage: dalvira-cloud [--db PATH] [--force] COMMAND ...

The database is PATH, else --local-cloud PATH, else $DALVIRA_LOCAL_CLOUD, else the player's default.

set and import read the documents the player reads (songs, announcements, playlists, plans, branches,
globalConfig/appSettings, appManager) the way the player does, and refuse one it could not read, writing
nothing; --force writes them anyway (to try the player against bad data).

commands:
  import [--merge] FILE   replace the whole tree (or merge into it) from a JSON file
                          {"documents": {"path": {...}}, "database": {...}}
  export [FILE]           write the whole tree as JSON (to standard output without FILE)
  get PATH                print a document
  set PATH JSON           write a document (a JSON object)
  delete PATH             delete a document
  db-get PATH             print a realtime node ("" or / for the whole tree)
  db-set PATH JSON        write a realtime node (null removes it)
  presence                list who holds which branch
  demo                    create the demo owner, branch (code DEMO-1), plan, playlists, songs and announcements,
                          with generated media in the folder "media" beside the database
)";

// Returns one function-local stream over stdout that is created on first use and shared by every
// command. Because it buffers, main flushes it before writing any error to stderr.
QTextStream &out() {
    static QTextStream s(stdout);
    return s;
}

// Turns a command-line operand into JSON. Any JSON value is accepted, including null, strings and
// numbers. A parse error becomes an invalid-argument CloudError, so main reports it with exit code
// 1 rather than letting the library exception escape.
Json parseArgument(const QString &text) {
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error &e) {
        throw CloudError(QStringLiteral("invalid-argument"), QStringLiteral("not JSON: %1").arg(e.what()));
    }
}

// Formats with an indent of two spaces. It is used for get, db-get and export output.
QString pretty(const Json &value) {
    return QString::fromStdString(value.dump(2));
}

// Refuses the documents the player could not read, each with the reader's message. Nothing is written then.
void checkReadable(const QList<std::pair<QString, const Json *>> &documents) {
    // Collects every failing path before throwing, so one run reports all unreadable documents at
    // once. It does not stop at the first one.
    QStringList problems;
    for (const auto &[path, data] : documents)
        if (const auto problem = checkCloudDocument(path, *data))
            problems << QStringLiteral("%1: %2").arg(path, *problem);
    if (problems.isEmpty())
        return;
    throw CloudError(
        QStringLiteral("invalid-argument"),
        problems.join(u'\n') +
            QStringLiteral("\nthe player could not read %1; nothing was written (--force writes anyway)")
                .arg(problems.size() == 1 ? QStringLiteral("this document") : QStringLiteral("these documents")));
}

// Reads the presence node and prints one line per key in it. A node that is missing, not an object
// or empty prints only the connection count and the "no branch is held" line.
int presence(LocalCloudApp &app) {
    const Json nodes = app.getNode(QStringLiteral("presence"));
    const auto connections = app.connections();
    // The count comes from the backend's connection list, which includes this tool's own
    // connection.
    out() << "live connections (this tool included): " << connections.size() << "\n";
    if (!nodes.is_object() || nodes.empty()) {
        out() << "no branch is held\n";
        return 0;
    }
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        const Json &node = it.value();
        // A key counts as held only when its value is an object whose "connected" member equals
        // the JSON boolean true. A missing member or any other value prints as free, together with
        // the raw node.
        const bool held = node.is_object() && node.value("connected", Json(false)) == Json(true);
        QString line = QStringLiteral("%1: ").arg(QString::fromStdString(it.key()));
        if (!held) {
            line += QStringLiteral("free (%1)").arg(QString::fromStdString(node.dump()));
        } else {
            // A missing deviceId defaults to an empty string and prints as nothing after "held
            // by". A deviceId that is not a string is printed as its JSON text.
            const Json device = node.value("deviceId", Json(""));
            line += QStringLiteral("held by %1")
                        .arg(QString::fromStdString(device.is_string() ? device.get<std::string>() : device.dump()));
            const Json since = node.value("since", Json());
            // "since" is shown only when it is an integer. It is read as milliseconds since the
            // epoch and printed in local time, ISO format.
            if (since.is_number_integer())
                line += QStringLiteral(" since %1")
                            .arg(QDateTime::fromMSecsSinceEpoch(since.get<qint64>()).toString(Qt::ISODate));
        }
        out() << line << "\n";
    }
    return 0;
}

// Dispatches on the command word and an exact operand count; rest[0] is the command. Any unknown
// word or wrong count falls through to the usage text with exit code 2. Missing documents give 1,
// and success gives 0.
int run(LocalCloudApp &app, const QStringList &rest, bool force) {
    const QString command = rest.value(0);
    const auto argc = rest.size();
    // "--merge" is recognised only directly after the command. For example, "import --merge
    // a.json" merges a.json. "import a.json --merge" has three words but rest[1] is not "--merge",
    // so it prints usage.
    if (command == QLatin1String("import") && (argc == 2 || (argc == 3 && rest[1] == QLatin1String("--merge")))) {
        const QString file = rest.last();
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            throw CloudError(QStringLiteral("invalid-argument"), QStringLiteral("cannot read %1").arg(file));
        Json tree;
        try {
            tree = Json::parse(f.readAll().toStdString());
        } catch (const Json::parse_error &e) {
            throw CloudError(QStringLiteral("invalid-argument"),
                             QStringLiteral("%1 is not JSON: %2").arg(file, QString::fromUtf8(e.what())));
        }
        const bool merge = argc == 3;
        // The shape of the file is the backend's to judge; the documents in it are checked here first.
        const auto documents = tree.is_object() ? tree.find("documents") : tree.end();
        // Checks only run when the file is an object with an object "documents" member. The
        // collected pointers point into tree, which stays alive until importAll returns. Any other
        // shape goes to importAll unchecked.
        if (!force && documents != tree.end() && documents->is_object()) {
            QList<std::pair<QString, const Json *>> list;
            for (auto it = documents->begin(); it != documents->end(); ++it)
                list.append({QString::fromStdString(it.key()), &it.value()});
            checkReadable(list);
        }
        app.importAll(tree, merge ? LocalCloudApp::ImportMode::merge : LocalCloudApp::ImportMode::replace);
        out() << (merge ? "merged " : "imported ") << file << " into " << app.databasePath() << "\n";
        return 0;
    }
    if (command == QLatin1String("export") && argc <= 2) {
        // The export is built in full before the output file is opened. With no FILE it goes to
        // stdout.
        const QString text = pretty(app.exportAll()) + u'\n';
        if (argc == 1) {
            out() << text;
            return 0;
        }
        QFile f(rest[1]);
        // Truncate replaces any earlier content of an existing file.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw CloudError(QStringLiteral("invalid-argument"), QStringLiteral("cannot write %1").arg(rest[1]));
        f.write(text.toUtf8());
        out() << "exported " << app.databasePath() << " to " << rest[1] << "\n";
        return 0;
    }
    if (command == QLatin1String("get") && argc == 2) {
        const auto doc = app.getDocument(rest[1]);
        // A missing document is reported on stderr with exit code 1. This keeps it distinct from
        // the usage error, which is 2.
        if (!doc) {
            std::fprintf(stderr, "dalvira-cloud: no document %s\n", qPrintable(rest[1]));
            return 1;
        }
        out() << pretty(*doc) << "\n";
        return 0;
    }
    if (command == QLatin1String("set") && argc == 3) {
        const Json data = parseArgument(rest[2]);
        // Only an object argument is checked. A non-object value goes to setDocument unchecked,
        // leaving the backend to accept or refuse it.
        if (!force && data.is_object())
            checkReadable({{rest[1], &data}});
        app.setDocument(rest[1], data);
        out() << "wrote " << rest[1] << "\n";
        return 0;
    }
    if (command == QLatin1String("delete") && argc == 2) {
        app.deleteDocument(rest[1]);
        out() << "deleted " << rest[1] << "\n";
        return 0;
    }
    if (command == QLatin1String("db-get") && argc == 2) {
        out() << pretty(app.getNode(rest[1])) << "\n";
        return 0;
    }
    if (command == QLatin1String("db-set") && argc == 3) {
        // The parsed value is written as given. Per the usage text, the literal null removes the
        // node.
        app.setNode(rest[1], parseArgument(rest[2]));
        out() << "wrote node " << rest[1] << "\n";
        return 0;
    }
    if (command == QLatin1String("presence") && argc == 1)
        return presence(app);
    if (command == QLatin1String("demo") && argc == 1) {
        const auto report = tools::writeDemo(app);
        for (const auto &line : report)
            out() << line << "\n";
        return 0;
    }
    std::fprintf(stderr, "%s", usage);
    return 2;
}

} // namespace

// Exit codes: 0 for success or help, 1 for any CloudError or std::exception, and 2 for usage
// errors.
int main(int argc, char **argv) {
    QCoreApplication qapp(argc, argv);
    // The same names as the player, so that the default database is the player's.
    QCoreApplication::setOrganizationName(QStringLiteral("Dalvira"));
    QCoreApplication::setApplicationName(QStringLiteral("Dalvira"));

    QStringList args = qapp.arguments().mid(1);
    QString db;
    bool force = false;
    // Options may appear anywhere, even after the command. Each recognised one is removed in
    // place, and i is not advanced on removal because the next argument has shifted into slot i.
    // For example, "set p {} --force" still sets force. A trailing "--db" with no value is left in
    // args and is then treated as a command or operand.
    for (int i = 0; i < args.size();) {
        if (args[i] == QLatin1String("--db") && i + 1 < args.size()) {
            db = args[i + 1];
            args.remove(i, 2);
        } else if (args[i].startsWith(QLatin1String("--db="))) {
            // "--db=" with an empty value leaves db empty, so the fallback below resolves the
            // path.
            db = args[i].mid(5);
            args.remove(i);
        } else if (args[i] == QLatin1String("--local-cloud") && i + 1 < args.size()) {
            // The --local-cloud value is not read here. It is only stripped so it does not reach
            // run. resolveLocalCloudPath below receives the untouched original arguments.
            args.remove(i, 2);
        } else if (args[i].startsWith(QLatin1String("--local-cloud="))) {
            args.remove(i);
        } else if (args[i] == QLatin1String("--force")) {
            force = true;
            args.remove(i);
        } else if (args[i] == QLatin1String("-h") || args[i] == QLatin1String("--help")) {
            std::printf("%s", usage);
            return 0;
        } else {
            ++i;
        }
    }
    // An explicit --db wins. Otherwise the path is resolved from the full argument list, as
    // described in the usage text.
    if (db.isEmpty())
        db = resolveLocalCloudPath(qapp.arguments());
    if (args.isEmpty()) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    // The app is opened inside the try, so failures while opening the database are reported like
    // command errors. The clock is declared before the app, so it outlives the app that holds a
    // reference to it.
    try {
        SystemClock clock;
        LocalCloudApp app(db, clock);
        const int code = run(app, args, force);
        out().flush();
        return code;
    } catch (const CloudError &e) {
        // Flushing first puts anything already printed on stdout ahead of the error line on
        // stderr.
        out().flush();
        // A CloudError without a message is reported by its code instead.
        std::fprintf(stderr, "dalvira-cloud: %s\n", qPrintable(e.message().value_or(e.code())));
        return 1;
    } catch (const std::exception &e) {
        out().flush();
        std::fprintf(stderr, "dalvira-cloud: %s\n", e.what());
        return 1;
    }
}
