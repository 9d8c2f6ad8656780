// How the framework knows our nodes.
#pragma once

#include <XnTypes.h>

#include <cstring>

#include "Entry.hpp"

namespace Orvo::VirtualSensor {

using ModuleGlue::kVendor;
inline constexpr const char* kProductName = "VirtualSensor";

inline XnProductionNodeDescription DescriptionOf(XnProductionNodeType type) {
    return ModuleGlue::Describe(type, kProductName);
}

/// Whether `description` is one of our nodes of `type`.
inline bool IsOurs(const XnProductionNodeDescription& description, XnProductionNodeType type) {
    return description.Type == type && std::strcmp(description.strVendor, kVendor) == 0 &&
           std::strcmp(description.strName, kProductName) == 0;
}

}  // namespace Orvo::VirtualSensor
