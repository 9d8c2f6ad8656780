// The preset scenarios as the scene-level tests find them: in the source tree.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Scenario.hpp"
#include "Timeline.hpp"

namespace Orvo::VirtualSensor::Testing {

inline std::filesystem::path PresetFolder() {
    return ORVO_VIRTUAL_SENSOR_PRESETS;
}

inline std::vector<std::string> Presets() {
    return PresetNames(PresetFolder());
}

}  // namespace Orvo::VirtualSensor::Testing
