// Helpers for the functions the framework calls.
#pragma once

#include <XnOS.h>

#include "Guarded.hpp"
#include "Node.hpp"

namespace Orvo::VirtualSensor {

/// Our node behind a module handle: handles are always `Node*`.
template <class T>
T& As(XnModuleNodeHandle handle) {
    return static_cast<T&>(*static_cast<Node*>(handle));
}

/// No exception may cross back into the framework's C code.
template <class F>
XnStatus Guarded(F&& f) noexcept {
    return ModuleGlue::Guarded<UndrawableResolution>("OrvoVirtualSensor", std::forward<F>(f));
}

/// Our classes, for the framework's tables (Tables.hpp).
struct Glue {
    using Node = VirtualSensor::Node;
    using Generator = VirtualSensor::Generator;
    using MapGenerator = VirtualSensor::MapGenerator;
    template <class F>
    static XnStatus Guarded(F&& f) noexcept {
        return VirtualSensor::Guarded(std::forward<F>(f));
    }
};

}  // namespace Orvo::VirtualSensor
