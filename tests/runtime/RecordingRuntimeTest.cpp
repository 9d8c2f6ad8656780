// Depth and image nodes over a .oni recording that the test makes itself with
// the framework's mock nodes and recorder.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "RecordingSession.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

// Frames are small so the recording is quick to make; every frame is compared byte for byte.
constexpr XnUInt32 kWidth = 64;
constexpr XnUInt32 kHeight = 48;
constexpr XnUInt32 kFrames = 5;

// Each pixel is 500 + frame * 100 + i % 997, so it differs between frames and along a row. For
// example, frame 1, pixel 0 gives 600, and the largest, frame 5 at i % 997 = 996, gives 1996, well
// inside 16 bits.
std::vector<XnDepthPixel> DepthFrame(XnUInt32 frame) {
    std::vector<XnDepthPixel> pixels(kWidth * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<XnDepthPixel>(500 + frame * 100 + i % 997);
    }
    return pixels;
}

// The cast keeps the low byte, so values wrap at 256. For example, frame 2, byte 1 gives 62 + 7 =
// 69.
std::vector<XnUInt8> ImageFrame(XnUInt32 frame) {
    std::vector<XnUInt8> pixels(kWidth * kHeight * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<XnUInt8>(frame * 31 + i * 7);
    }
    return pixels;
}

/// Records kFrames frames of a mock depth and a mock image node into `path`.
void MakeRecording(const std::filesystem::path& path) {
    // One "di" step per frame gives both nodes frame k at step k, with ids 1 to kFrames.
    RecordMockSteps(path, std::vector<std::string>(kFrames, "di"), kWidth, kHeight, DepthFrame, ImageFrame);
}

class RecordingRuntimeTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{MockNodesModule(), RecorderModule(), CodecsModule()}};
    std::filesystem::path recording = registry.Folder() / "frames.oni";

    // Writes the recording again on every call, so each test plays a file of its own making.
    std::shared_ptr<Context> Playback() {
        MakeRecording(recording);
        auto config = registry.WriteConfig("playback.xml",
                                           "<Recording file=\"" + recording.string() + "\" playbackSpeed=\"0.0\"/>");
        return Context::Create(config.string());
    }
};

TEST_F(RecordingRuntimeTest, RecordedFramesReadBackUnchanged) {
    auto context = Playback();
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    MapOutputMode mode = depth.MapOutputMode();
    EXPECT_EQ(mode.Width, kWidth);
    EXPECT_EQ(mode.Height, kHeight);
    EXPECT_EQ(image.MapOutputMode().Width, kWidth);

    // Ids start at 1 because the mock recording numbers frames from 1. Each update is expected to
    // advance both nodes by exactly one recorded frame.
    for (XnUInt32 frame = 1; frame <= kFrames; ++frame) {
        context->WaitAndUpdateAll();
        DepthMetaData metaData = depth.MetaData();
        const auto& map = *reinterpret_cast<const XnMapMetaData*>(metaData.Map);
        ASSERT_EQ(map.pOutput->nFrameID, frame);
        // The metadata's data address must be the very buffer that Map() returns.
        EXPECT_EQ(metaData.Data, reinterpret_cast<std::uintptr_t>(depth.Map()));
        auto depthPixels = DepthFrame(frame);
        EXPECT_EQ(std::memcmp(depth.Map(), depthPixels.data(), depthPixels.size() * sizeof(XnDepthPixel)), 0)
            << "depth frame " << frame;
        auto imagePixels = ImageFrame(frame);
        EXPECT_EQ(std::memcmp(image.Map(), imagePixels.data(), imagePixels.size()), 0) << "image frame " << frame;
    }
}

TEST_F(RecordingRuntimeTest, PlayedBackModeCannotBeChanged) {
    auto context = Playback();
    DepthGenerator depth = DepthGenerator::Find(context);
    MapOutputMode other = depth.MapOutputMode();
    other.Width = kWidth * 2;
    std::string message;
    try {
        depth.SetMapOutputMode(other);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // A player's nodes are locked: the framework refuses with its own status.
    EXPECT_EQ(message, "00010016: The node is locked for changes!");
    // The refused change must leave the played mode as it was.
    EXPECT_EQ(depth.MapOutputMode().Width, kWidth);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
