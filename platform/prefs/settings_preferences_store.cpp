#include "platform/prefs/settings_preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

Q_LOGGING_CATEGORY(lcPrefs, "dalvira.prefs", QtWarningMsg)

namespace dalvira::prefs {

namespace {

QString statusText(QSettings::Status status) {
    switch (status) {
    case QSettings::NoError:
        return QStringLiteral("no error");
    case QSettings::AccessError:
        return QStringLiteral("the file cannot be written");
    case QSettings::FormatError:
        return QStringLiteral("the file is not in INI format");
    }
    return QStringLiteral("unknown error");
}

// QSettings quietly drops bytes it cannot decode and overwrites the file on the next write; text that is not
// UTF-8, or that holds control characters, was not written by us and is treated as damaged.
bool looksLikeText(const QByteArray &bytes) {
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Any byte below 0x20 other than newline, carriage return or tab rejects the file; bytes
        // of 0x80 and above pass here and are left to the UTF-8 decoder.
        if (u < 0x20 && c != '\n' && c != '\r' && c != '\t')
            return false;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(bytes);
    // The decoded text is discarded: only the decoder's error flag is used.
    Q_UNUSED(decoded)
    return !decoder.hasError();
}

} // namespace

QString SettingsPreferencesStore::defaultFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Dalvira/preferences.ini");
}

SettingsPreferencesStore::SettingsPreferencesStore() : SettingsPreferencesStore(defaultFilePath()) {}

SettingsPreferencesStore::SettingsPreferencesStore(QString filePath) : _filePath(std::move(filePath)) {
    setAsideIfCorrupt();
}

void SettingsPreferencesStore::setAsideIfCorrupt() const {
    QFile file(_filePath);
    // A missing or unopenable file is left for QSettings to handle.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    bool corrupt = !looksLikeText(file.readAll());
    file.close();
    if (!corrupt) {
        QSettings probe(_filePath, QSettings::IniFormat);
        // allKeys makes QSettings parse the file, so status() shows a syntax error. Nothing is set
        // on the probe.
        probe.allKeys();
        corrupt = probe.status() == QSettings::FormatError;
    }
    if (!corrupt)
        return;
    const QString aside = _filePath + QStringLiteral(".corrupt");
    // QFile::rename does not replace an existing target, so an older .corrupt copy is removed
    // first; only the latest damaged file is kept.
    QFile::remove(aside);
    if (QFile::rename(_filePath, aside)) {
        qCWarning(lcPrefs) << "the preferences file" << _filePath << "cannot be read; kept it as" << aside
                           << "and started with empty preferences";
    } else {
        // Deleting the file when it cannot be moved lets the next QSettings start empty.
        QFile::remove(_filePath);
        qCWarning(lcPrefs) << "the preferences file" << _filePath
                           << "cannot be read and could not be kept aside; removed it and started empty";
    }
}

QCoro::Task<std::optional<QString>> SettingsPreferencesStore::read(QString key) {
    setAsideIfCorrupt();
    QSettings settings(_filePath, QSettings::IniFormat);
    const QVariant value = settings.value(key);
    if (!value.isValid())
        co_return std::nullopt;
    co_return value.toString();
}

QCoro::Task<void> SettingsPreferencesStore::write(QString key, QString value) {
    setAsideIfCorrupt();
    // Creates the folder on first write, such as the Dalvira folder under a fresh configuration
    // location.
    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    QSettings settings(_filePath, QSettings::IniFormat);
    settings.setValue(key, value);
    // sync writes now, so the status checked next belongs to this write.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw PreferencesError(
            QStringLiteral("cannot store %1: %2").arg(key, statusText(settings.status())).toStdString());
    co_return;
}

QCoro::Task<void> SettingsPreferencesStore::remove(QString key) {
    setAsideIfCorrupt();
    QSettings settings(_filePath, QSettings::IniFormat);
    // An absent key returns without a sync, so removing it neither rewrites nor creates the file.
    if (!settings.contains(key))
        co_return;
    settings.remove(key);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        throw PreferencesError(
            QStringLiteral("cannot remove %1: %2").arg(key, statusText(settings.status())).toStdString());
}

} // namespace dalvira::prefs
