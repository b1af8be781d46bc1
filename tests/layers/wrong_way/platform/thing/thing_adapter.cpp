#include "platform/thing/thing_adapter.h"
#include "app/model/plan_model.h"
#include "core/ports/clock.h"
