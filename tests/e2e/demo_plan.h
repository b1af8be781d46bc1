#pragma once
// The demo plan as the e2e tests check a player against it: which item plays at an instant and at what offset,
// and the lines the player writes about it.
#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QTime>

namespace dalvira::e2e {

// What the demo plan calls for at an instant: the backend's clock reads the time of day at UTC+03:00; the
// morning list plays from 00:00 to 12:00 and the evening list from 12:00 to 24:00, each looping.
struct Expected {
    QString itemId;
    qint64 offsetMs = 0;
};

struct Item {
    QString id;
    qint64 lengthMs = 0;
};

inline qint64 parseLength(const QString &text) {
    // "m:ss" or "h:mm:ss", as the demo writes lengths.
    qint64 total = 0;
    for (const QString &part : text.split(':'))
        total = total * 60 + part.toLongLong();
    return total * 1000;
}

inline Expected expectedAt(const QDateTime &utc, const QList<Item> &morning, const QList<Item> &evening) {
    const QTime timeOfDay = utc.addSecs(3 * 3600).time();
    const qint64 msOfDay = timeOfDay.msecsSinceStartOfDay();
    const bool isMorning = msOfDay < 12 * 3600 * 1000;
    const QList<Item> &items = isMorning ? morning : evening;
    qint64 loop = 0;
    for (const auto &item : items)
        loop += item.lengthMs;
    qint64 into = (isMorning ? msOfDay : msOfDay - 12 * 3600 * 1000) % loop;
    for (const auto &item : items) {
        if (into < item.lengthMs)
            return {item.id, into};
        into -= item.lengthMs;
    }
    return {};
}

inline qint64 parseDiagnosticDuration(const QString &text) {
    // h:mm:ss.uuuuuu
    static const QRegularExpression pattern(QStringLiteral("^(-?)(\\d+):(\\d\\d):(\\d\\d)\\.(\\d{6})$"));
    const auto m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return -1;
    return ((m.captured(2).toLongLong() * 60 + m.captured(3).toLongLong()) * 60 + m.captured(4).toLongLong()) * 1000 +
           m.captured(5).toLongLong() / 1000;
}

// The item of a "[Dalvira] playing: <id> <title>" line.
inline QString playingId(const QString &line) {
    return line.mid(QStringLiteral("[Dalvira] playing: ").size()).section(' ', 0, 0);
}

// Whether a join was where the plan stood: the "playback started successfully at offset=" line `started` and
// the "playing" line `playing` of `lines` (read at `readAt`) name the item and offset the plan called for when
// the line came out, give or take the second the start itself may take. What is wrong, or nothing.
inline QString joinMismatch(const QString &startedLine, const QDateTime &readAt, const QString &playingLine,
                            const QList<Item> &morning, const QList<Item> &evening) {
    const qint64 offset = parseDiagnosticDuration(startedLine.section(QLatin1Char('='), 1));
    if (offset < 0)
        return QStringLiteral("no offset in: ") + startedLine;
    const Expected now = expectedAt(readAt, morning, evening);
    const Expected before = expectedAt(readAt.addMSecs(-1000), morning, evening);
    const QString id = playingId(playingLine);
    if (id != now.itemId && id != before.itemId)
        return QStringLiteral("playing %1, the plan calls for %2").arg(id, now.itemId);
    const qint64 planned = id == now.itemId ? now.offsetMs : before.offsetMs;
    if (qAbs(planned - offset) > 1000)
        return QStringLiteral("offset %1 ms, the plan's %2 ms").arg(offset).arg(planned);
    return {};
}

// What the gateway says when the branch plays on another computer.
inline const QString branchHeldText = QStringLiteral(
    "Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın bağlantısını sonlandırın.");

} // namespace dalvira::e2e
