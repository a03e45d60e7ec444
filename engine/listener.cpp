// Placeholder until the listener lands.
#include "engine/proxy_controller.h"

std::atomic<int> gDatModeCopy{1};
