#pragma once
// Which cloud backend the program runs on: the embedded one when the command line or the environment names its
// database, else the hosted project the program was built for, else the embedded one in the data folder (so
// that a build without a project, the demo, keeps working). And how the program names the backend in use.
#include "platform/cloud/firebase/firebase_config.h"

#include <QString>
#include <QStringList>

namespace dalvira::host {

enum class Backend { local, hosted };

// `arguments`: the program's; `localCloudVariable`: the value of DALVIRA_LOCAL_CLOUD (empty when unset);
// `hostedProject`: the build names a hosted project.
Backend chooseBackend(const QStringList &arguments, const QString &localCloudVariable, bool hostedProject);

// "local <database>" or "hosted <project>", with the emulators in use after a hosted project
// ("hosted demo-x (emulators: auth 127.0.0.1:9099, functions 127.0.0.1:5001)"). Never a key.
QString describeBackend(Backend backend, const QString &localDatabase, const cloud::firebase::FirebaseConfig &config);

// The status of a program built for a hosted project that it cannot run: starting it again cannot help, so the
// service manager does not restart it (packaging/linux/dalvira.service.in).
inline constexpr int hostedUnavailableExitCode = 6;

} // namespace dalvira::host
