#pragma once

// The spaces after the hash are part of what the check must read.
// clang-format off
#  include "host/quit_signals.h"
// clang-format on
#include <QObject>
