#pragma once

#  include "host/quit_signals.h"
#include <QObject>
