#pragma once

#include "core/ports/preferences_store.h"

#include <QString>

namespace dalvira::prefs {

// Preferences in an INI file through QSettings. Every operation reads the file afresh, so two stores (or two
// processes) on one file see each other's writes, and a write returns only once the file on disk holds it.
//
// A file that cannot be read as preferences (not UTF-8 text, or an INI syntax error) is renamed to
// "<file>.corrupt" with a warning and the store starts empty, so a damaged file never blocks writing.
class SettingsPreferencesStore final : public PreferencesStore {
public:
    // The file under the user's configuration folder ($XDG_CONFIG_HOME or ~/.config): Dalvira/preferences.ini.
    static QString defaultFilePath();

    SettingsPreferencesStore();
    explicit SettingsPreferencesStore(QString filePath);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    QString filePath() const { return _filePath; }

private:
    void setAsideIfCorrupt() const;

    QString _filePath;
};

} // namespace dalvira::prefs
