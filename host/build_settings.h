#pragma once
// The hosted project this program was built for: its settings are build settings (DALVIRA_FIREBASE_* in
// CMake), compiled into build_settings.cpp alone, so that the API key is nowhere else in the code.
#include "core/loudness.h"
#include "platform/cloud/firebase/firebase_config.h"

namespace dalvira::host {

// The settings this program was built with (all empty when it was built without a project), without the
// emulator variables of the environment.
cloud::firebase::FirebaseConfig firebaseBuildSettings();

// How loudness is evened out (DALVIRA_LOUDNESS_LEVELLING, DALVIRA_ANNOUNCEMENT_LOUDNESS_OFFSET in CMake).
audio::LevellingSettings levellingBuildSettings();

} // namespace dalvira::host
