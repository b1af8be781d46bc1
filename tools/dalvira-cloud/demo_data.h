#pragma once

#include "platform/cloud/local/local_cloud.h"

#include <QStringList>

namespace dalvira::tools {

// Generates the demo media into the database's media folder (sox, espeak-ng) and replaces the demo documents:
// the owner "demo-owner" with the branch "demo-branch" (code DEMO-1), its plan, playlists and announcements, the
// demo songs, the global settings and the release record of this platform. Returns what it did, line by line.
// Throws CloudError when a media tool is missing or fails, before any document is written.
QStringList writeDemo(cloud::LocalCloudApp &app);

} // namespace dalvira::tools
