#include "core/FrameworkObject.h"

// Never freed: objects may still use it while the process shuts down.
FrameworkInterface* const FrameworkObject::default_iface = new EmptyFrameworkInterface();
