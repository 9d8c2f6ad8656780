// The module finds its presets where it is loaded from: beside it in the
// build tree, or, after `cmake --install`, under share/ (the test
// virtual_sensor_installed_finds_its_presets points ORVO_TEST_INSTALLED_MODULE
// at an installed copy).
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "SensorFixture.hpp"

namespace Orvo::VirtualSensor::Testing {
namespace {

std::filesystem::path ModuleUnderTest() {
    const char* installed = std::getenv("ORVO_TEST_INSTALLED_MODULE");
    return installed != nullptr ? std::filesystem::path(installed) : VirtualSensorModule();
}

class PresetsTest : public SensorTest {
protected:
    PresetsTest() : SensorTest({ModuleUnderTest()}) {}
};

TEST_F(PresetsTest, TheModuleFindsItsPresetsWhereItIsLoadedFrom) {
    Init();
    XnNodeHandle depth = Create(XN_NODE_TYPE_DEPTH);  // the default preset is read on creation
    ASSERT_NE(depth, nullptr);
    for (const auto& [preset, seconds] : {std::pair{"Crowd", 32u}, std::pair{"Sitting", 25u}}) {
        ASSERT_XN_OK(xnSetStringProperty(depth, "Scenario", preset));
        XnUInt64 loop = 0;
        ASSERT_XN_OK(xnGetIntProperty(depth, "LoopDuration", &loop));
        EXPECT_EQ(loop, seconds * 1'000'000ull) << preset;
    }
}

}  // namespace
}  // namespace Orvo::VirtualSensor::Testing
