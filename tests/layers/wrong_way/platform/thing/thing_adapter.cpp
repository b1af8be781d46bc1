#include "app/model/plan_model.h"
#include "core/ports/clock.h"
#include "platform/thing/thing_adapter.h"
