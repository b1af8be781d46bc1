/*
 * Turns the SQLite play log into rows a person can read: readPlayLog selects the plays whose real
 * start lies in a date range, and fields maps each stored code to a Turkish word and each time to
 * local text. toCsv and toTable both print columnTitles and then fields for each row, one quoted
 * for a spreadsheet and one padded into aligned columns. parsePlayLogArguments turns the command
 * line into the range, the output choice and an error message, which a caller checks before
 * reading.
 */
#include "platform/play_log/play_log_report.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace dalvira::play_log {

namespace {

// A NULL column stays an invalid QDateTime, which timeText then prints as an empty cell.
QDateTime localTime(const QVariant &msecs) {
    if (msecs.isNull())
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(msecs.toLongLong()).toLocalTime();
}

QString timeText(const QDateTime &t) {
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// Negative offsets are clamped to zero, and hours are not wrapped: 3725000 ms gives 3725 s and so
// "1:02:05".
QString offsetText(qint64 ms) {
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString kindText(const QString &kind) {
    return kind == QLatin1String("announcement") ? QStringLiteral("anons") : QStringLiteral("şarkı");
}

QString modeText(const QString &mode) {
    return mode == QLatin1String("manual") ? QStringLiteral("manuel") : QStringLiteral("planlı");
}

// An empty ending means the row has no end yet. A value not listed here is printed as stored.
QString endingText(const QString &ending) {
    if (ending.isEmpty())
        return QStringLiteral("çalıyor");
    if (ending == QLatin1String("completed"))
        return QStringLiteral("tamamlandı");
    if (ending == QLatin1String("cut"))
        return QStringLiteral("plan kesti");
    if (ending == QLatin1String("stopped"))
        return QStringLiteral("personel durdurdu");
    if (ending == QLatin1String("failed"))
        return QStringLiteral("hata");
    if (ending == QLatin1String("interrupted"))
        return QStringLiteral("yarıda kaldı");
    return ending;
}

// Only a field holding ';', a quote or a line break is quoted, and its quotes are doubled: say
// "hi" becomes "say ""hi""".
QString csvField(const QString &field) {
    static const QRegularExpression special(QStringLiteral("[;\"\r\n]"));
    if (!field.contains(special))
        return field;
    QString quoted = field;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A table cell stays on one line.
QString cell(QString field) {
    field.replace(QRegularExpression(QStringLiteral("[\r\n\t]+")), QStringLiteral(" "));
    return field;
}

// The pattern demands exactly four, two and two digits, and fromString then rejects a date that
// does not exist, such as 2026-02-30.
std::optional<QDate> readDate(const QString &text) {
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

QList<Row> readPlayLog(const QString &file, const DateRange &range) {
    QList<Row> rows;
    if (!QFileInfo(file).isFile())
        return rows;
    // A fresh UUID makes the connection name unique, so readers running at the same time never
    // share a connection.
    const QString name =
        QStringLiteral("dalvira-play-log-reader-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        // Read-only, and waiting up to five seconds on a lock, so that a writer working on the
        // file does not make the read fail at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        QString failure;
        if (!db.open()) {
            failure = db.lastError().text();
        } else {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT branch_id, branch_name, item_id, title, kind, mode, planned_start, "
                                     "started, ended, joined_ms, ending, error FROM plays WHERE started >= :from AND "
                                     "started < :to ORDER BY started, run, seq"));
            // The lower bound is midnight at the start of `since` in local time. A missing bound
            // becomes the smallest or largest qint64, so it excludes nothing.
            q.bindValue(QStringLiteral(":from"), range.since ? range.since->startOfDay().toMSecsSinceEpoch()
                                                             : std::numeric_limits<qint64>::min());
            // `until` is inclusive because the bound is the next midnight, compared with '<'. For
            // until 2026-12-16 the bound is 2026-12-17 00:00 local.
            q.bindValue(QStringLiteral(":to"), range.until ? range.until->addDays(1).startOfDay().toMSecsSinceEpoch()
                                                           : std::numeric_limits<qint64>::max());
            if (!q.exec()) {
                failure = q.lastError().text();
            } else {
                while (q.next()) {
                    Row r;
                    r.branchId = q.value(0).toString();
                    r.branchName = q.value(1).toString();
                    r.itemId = q.value(2).toString();
                    r.title = q.value(3).toString();
                    r.kind = q.value(4).toString();
                    r.mode = q.value(5).toString();
                    r.plannedStart = localTime(q.value(6));
                    r.start = localTime(q.value(7));
                    r.end = localTime(q.value(8));
                    // A NULL joined_ms reads as 0.
                    r.joinedMs = q.value(9).toLongLong();
                    r.ending = q.value(10).toString();
                    r.error = q.value(11).toString();
                    rows << r;
                }
            }
        }
        db.close();
        if (!failure.isEmpty()) {
            // The handle is dropped before removeDatabase, so the connection is no longer in use
            // when it is removed and the throw leaves nothing registered.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            throw ReadError(QStringLiteral("Çalma kaydı okunamıyor (%1): %2").arg(file, failure).toStdString());
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

QStringList columnTitles() {
    return {QStringLiteral("Şube"),
            QStringLiteral("Şube kimliği"),
            QStringLiteral("Öğe kimliği"),
            QStringLiteral("Başlık"),
            QStringLiteral("Tür"),
            QStringLiteral("Mod"),
            QStringLiteral("Planlanan başlangıç"),
            QStringLiteral("Başlangıç"),
            QStringLiteral("Bitiş"),
            QStringLiteral("Başladığı yer"),
            QStringLiteral("Sonuç"),
            QStringLiteral("Hata")};
}

QStringList fields(const Row &row) {
    return {row.branchName,
            row.branchId,
            row.itemId,
            row.title,
            kindText(row.kind),
            modeText(row.mode),
            timeText(row.plannedStart),
            timeText(row.start),
            timeText(row.end),
            offsetText(row.joinedMs),
            endingText(row.ending),
            row.error};
}

// Both the header and every row go through the same line builder, so quoting and the CRLF ending
// are the same for all lines.
QByteArray toCsv(const QList<Row> &rows) {
    auto line = [](const QStringList &fs) {
        QStringList quoted;
        for (const QString &f : fs)
            quoted << csvField(f);
        return quoted.join(QLatin1Char(';')) + QStringLiteral("\r\n");
    };
    QString text = line(columnTitles());
    for (const Row &r : rows)
        text += line(fields(r));
    // The UTF-8 byte-order mark is prepended ahead of the text.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

// Tabs and line breaks are flattened by cell before widths are measured, so each row stays one
// line and the columns line up.
QString toTable(const QList<Row> &rows) {
    QList<QStringList> lines{columnTitles()};
    for (const Row &r : rows) {
        QStringList fs;
        for (const QString &f : fields(r))
            fs << cell(f);
        lines << fs;
    }
    // Each width is the longest field in that column across the titles and all rows.
    QList<int> widths(lines.first().size(), 0);
    for (const auto &l : lines)
        for (int i = 0; i < l.size(); ++i)
            widths[i] = std::max(widths[i], int(l[i].size()));
    QString text;
    for (const auto &l : lines) {
        QString out;
        for (int i = 0; i < l.size(); ++i)
            out += (i + 1 < l.size() ? l[i].leftJustified(widths[i]) + QStringLiteral("  ") : l[i]);
        text += out.trimmed() + QLatin1Char('\n');
    }
    return text;
}

PlayLogRequest parsePlayLogArguments(const QStringList &arguments) {
    PlayLogRequest request;
    // Index 0 is never read as an option. The loop stops at the first error, and an argument that
    // matches no option is skipped.
    for (int i = 1; i < arguments.size() && !request.error; ++i) {
        const QString &arg = arguments[i];
        if (arg == QStringLiteral("--csv")) {
            request.csv = true;
            continue;
        }
        // Both forms are accepted, "--since 2026-12-16" and "--since=2026-12-16". The separate
        // form consumes the next argument by advancing i.
        for (const QString option : {QStringLiteral("--since"), QStringLiteral("--until")}) {
            QString value;
            if (arg == option) {
                if (i + 1 >= arguments.size()) {
                    request.error = QStringLiteral("%1 bir tarih bekliyor (YYYY-AA-GG).").arg(option);
                    // This break leaves only the option loop, and the outer loop ends because
                    // request.error is now set.
                    break;
                }
                value = arguments[++i];
            } else if (arg.startsWith(option + QLatin1Char('='))) {
                value = arg.mid(option.size() + 1);
            } else {
                continue;
            }
            const auto date = readDate(value);
            if (!date) {
                request.error = QStringLiteral("Geçersiz tarih: \"%1\". Tarih YYYY-AA-GG biçiminde olmalı, örneğin "
                                               "2026-12-16.")
                                    .arg(value);
                break;
            }
            (option == QStringLiteral("--since") ? request.range.since : request.range.until) = date;
        }
    }
    // A range that ends before it begins is refused only once both dates were read; since equal to
    // until selects a single day.
    if (!request.error && request.range.since && request.range.until && *request.range.since > *request.range.until)
        request.error = QStringLiteral("Başlangıç tarihi (--since) bitiş tarihinden (--until) sonra olamaz.");
    return request;
}

} // namespace dalvira::play_log
