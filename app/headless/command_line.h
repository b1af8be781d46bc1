#pragma once

// The Dalvira program's arguments, read once at start.

#include "app/headless/headless_player.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace dalvira {

// What the command line asks of the program: the window, or the headless player with its options.
struct CommandLine {
    bool headless = false;
    HeadlessOptions options;
    // Window only: save a picture of the window to this file once it has settled ("--screenshot PATH").
    std::optional<QString> screenshot;
    // Set when the command line cannot be understood: the text to print before quitting.
    std::optional<QString> error;
};

// Reads "--headless", "--code CODE" (or "--code=CODE"), "--autostart" and "--screenshot PATH"; other
// arguments belong to Qt or to the backend's set-up and are left alone.
CommandLine parseCommandLine(const QStringList &arguments);

} // namespace dalvira
