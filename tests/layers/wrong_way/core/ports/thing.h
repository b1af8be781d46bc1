// A tree that breaks each rule of scripts/check-layers once, beside includes that are allowed (layer_check_catches).
#pragma once

#include "app/utils/player_log.h"
#include "core/stream.h"
