#include "app/vm/thing_vm.h"
#include "core/ports/audio_player.h"
#include "platform/audio/mpv_audio_player.h"

#include <QString>
