#pragma once

// What the window's tests check of its inner state, which the window keeps private.

#include "app/view/app_window.h"

namespace dalvira {

class SorvaneClientAppTestPeer {
public:
    static bool updateChecksStarted(const SorvaneClientApp &window) { return window._updateSubscription.has_value(); }
};

} // namespace dalvira
