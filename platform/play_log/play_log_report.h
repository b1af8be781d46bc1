#pragma once

// Reading the proof-of-play log for people: the rows of a date range, as a plain table or as CSV for a
// spreadsheet. Reading opens the file read-only, so it runs beside a playing copy that writes it.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace dalvira::play_log {

class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One row as stored; times in the computer's local time.
struct Row {
    QString branchId;
    QString branchName;
    QString itemId;
    QString title;
    QString kind;           // kindName()
    QString mode;           // modeName()
    QDateTime plannedStart; // invalid: none
    QDateTime start;
    QDateTime end; // invalid: not known (still sounding, or cut short by a killed program)
    qint64 joinedMs = 0;
    QString ending; // endingName(), empty while the item sounds
    QString error;
};

// Both ends inclusive, by the local date of the real start.
struct DateRange {
    std::optional<QDate> since;
    std::optional<QDate> until;
};

// The rows whose real start falls in `range`, in order of their start. A file that does not exist holds no row;
// one that cannot be read throws ReadError.
QList<Row> readPlayLog(const QString &file, const DateRange &range);

// The columns' titles, and a row's fields as people read them.
QStringList columnTitles();
QStringList fields(const Row &row);

// UTF-8 with a byte-order mark, fields separated by ';' and quoted when they hold ';', a quote or a line break,
// lines ended by CRLF: a spreadsheet set to Turkish opens it with its letters intact.
QByteArray toCsv(const QList<Row> &rows);
// Columns padded to their widest field.
QString toTable(const QList<Row> &rows);

// What `--play-log [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--csv]` asks for.
struct PlayLogRequest {
    DateRange range;
    bool csv = false;
    // The message for a date that cannot be read, or a range that ends before it begins.
    std::optional<QString> error;
};
PlayLogRequest parsePlayLogArguments(const QStringList &arguments);

} // namespace dalvira::play_log
