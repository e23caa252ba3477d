#pragma once
// Base of the framework's objects: holds the host they work for. An object
// given no host works for FrameworkObject::default_iface, the empty host.

#include "core/FrameworkInterface.h"

class FrameworkObject {
public:
    explicit FrameworkObject(FrameworkInterface* iface) : iface(iface != nullptr ? iface : default_iface) {}
    virtual ~FrameworkObject() = default;

    // Created before main and never freed, so it outlives every object.
    static FrameworkInterface* const default_iface;

protected:
    FrameworkInterface* iface;  // never null, not owned
};
