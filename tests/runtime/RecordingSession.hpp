// Live sessions of the virtual sensor recorded with Recorder, and what each
// frame held, for the recording and playback tests.
#pragma once

#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "TinyRecording.hpp"

namespace Orvo::OpenNI::Testing {

/// What one update delivered: the depth frame's id and timestamp, and the
/// bytes of the depth and image maps.
struct Delivered {
    std::uint32_t id = 0;
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> depth;
    std::vector<std::uint8_t> image;
};

inline const XnMapMetaData& MapOf(std::uintptr_t address) {
    return *reinterpret_cast<const XnMapMetaData*>(address);
}

/// The current frames of a depth and an image node (RGB24).
inline Delivered Current(const DepthGenerator& depth, const ImageGenerator& image) {
    const XnMapMetaData& map = MapOf(depth.MetaData().Map);
    Delivered frame{map.pOutput->nFrameID, map.pOutput->nTimestamp, {}, {}};
    const auto* depthBytes = reinterpret_cast<const std::uint8_t*>(depth.Map());
    frame.depth.assign(depthBytes, depthBytes + std::size_t{map.Res.X} * map.Res.Y * sizeof(std::uint16_t));
    const MapOutputMode mode = image.MapOutputMode();
    const std::uint8_t* imageBytes = image.Map();
    frame.image.assign(imageBytes, imageBytes + std::size_t{mode.Width} * mode.Height * 3);
    return frame;
}

/// Frame k of a mock node: a depth node's pixels, or an image node's bytes.
using MockDepthPixels = std::function<std::vector<XnDepthPixel>(XnUInt32 frame)>;
using MockImageBytes = std::function<std::vector<XnUInt8>(XnUInt32 frame)>;

/// Records a mock depth node "MockDepth" and a mock image node "MockImage"
/// (`width` x `height`, RGB24) into `path`, one record per step: a step with
/// 'd' gives the depth node its next frame, one with 'i' the image node (so
/// nodes may start late or end early). Frame k of a node has id k and the
/// pixels `depthPixels(k)` or `imageBytes(k)` (by default every pixel k); a
/// step's timestamp is its number (from 1) times 33333, an image frame's one
/// and a half steps later where the step also holds '+' (a sensor whose
/// streams the recorder wrote out of time order). Both nodes are
/// recorded with `codec` (XN_CODEC_NULL: the recorder's defaults).
inline void RecordMockSteps(const std::filesystem::path& path, const std::vector<std::string>& steps,
                            XnUInt32 width = 8, XnUInt32 height = 6, MockDepthPixels depthPixels = nullptr,
                            MockImageBytes imageBytes = nullptr, XnCodecID codec = XN_CODEC_UNCOMPRESSED) {
    if (!depthPixels) {
        depthPixels = [&](XnUInt32 frame) {
            return std::vector<XnDepthPixel>(std::size_t{width} * height, static_cast<XnDepthPixel>(frame));
        };
    }
    if (!imageBytes) {
        imageBytes = [&](XnUInt32 frame) {
            return std::vector<XnUInt8>(std::size_t{width} * height * 3, static_cast<XnUInt8>(frame));
        };
    }
    XnContext* context = nullptr;
    MockOk(xnInit(&context), "xnInit");
    XnNodeHandle depth = MockGenerator(context, XN_NODE_TYPE_DEPTH, "MockDepth", width, height);
    XnNodeHandle image = MockGenerator(context, XN_NODE_TYPE_IMAGE, "MockImage", width, height);
    XnNodeHandle recorder = MockRecorder(context, path, depth, codec, image, codec);
    XnUInt32 depthFrames = 0;
    XnUInt32 imageFrames = 0;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        const XnUInt64 timestamp = (step + 1) * 33333;
        if (steps[step].find('d') != std::string::npos) {
            const std::vector<XnDepthPixel> pixels = depthPixels(++depthFrames);
            MockOk(
                xnMockDepthSetData(depth, depthFrames, timestamp, pixels.size() * sizeof(XnDepthPixel), pixels.data()),
                "depth data");
        }
        if (steps[step].find('i') != std::string::npos) {
            const std::vector<XnUInt8> bytes = imageBytes(++imageFrames);
            const XnUInt64 late = steps[step].find('+') != std::string::npos ? 50000 : 0;
            MockOk(xnMockImageSetData(image, imageFrames, timestamp + late, bytes.size(), bytes.data()), "image data");
        }
        MockOk(xnRecord(recorder), "xnRecord");
    }
    EndMockRecording(context, recorder);
}

/// A private registry with the virtual sensor and the framework's modules
/// that recording and playback need.
class RecordingTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{VirtualSensorModule(), MockNodesModule(), CodecsModule(), RecorderModule()}};

    /// A free-running sensor with an image and a depth node of `width` x
    /// `height`, and `more` nodes after them.
    [[nodiscard]] std::shared_ptr<Context> LiveContext(int width = 320, int height = 240,
                                                       const std::string& more = "") const {
        const std::string mode = "<MapOutputMode xRes=\"" + std::to_string(width) + "\" yRes=\"" +
                                 std::to_string(height) + "\" FPS=\"30\"/>";
        const auto config = registry.WriteConfig(
            "live.xml",
            "<Node type=\"Image\"><Configuration>" + mode +
                "</Configuration></Node>\n<Node type=\"Depth\"><Configuration>" + mode +
                "<Property type=\"string\" name=\"Pacing\" value=\"FreeRunning\"/></Configuration></Node>\n" + more);
        return Context::Create(config.string());
    }

    [[nodiscard]] std::string PathOf(const std::string& name) const { return (registry.Folder() / name).string(); }

    /// Records `frames` updates of a live sensor to `name` and returns what
    /// each update delivered.
    std::vector<Delivered> RecordSession(const std::string& name, int frames, Codec depthCodec = Codec::Default,
                                         Codec imageCodec = Codec::Uncompressed) {
        auto live = LiveContext();
        DepthGenerator depth = DepthGenerator::Find(live);
        ImageGenerator image = ImageGenerator::Find(live);
        std::vector<Delivered> delivered;
        {
            Recorder recorder(live, PathOf(name));
            recorder.AddNodeToRecording(depth, depthCodec);
            recorder.AddNodeToRecording(image, imageCodec);
            EXPECT_EQ(live->Start(), Status::Ok);
            for (int i = 0; i < frames; ++i) {
                live->WaitAndUpdateAll();
                delivered.push_back(Current(depth, image));
            }
        }
        return delivered;
    }
};

}  // namespace Orvo::OpenNI::Testing
