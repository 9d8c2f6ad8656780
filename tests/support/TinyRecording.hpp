// A small recording made by the framework's recorder from two mock nodes
// (depth 4x2 with the 16-bit Z codec, RGB image 4x2 uncompressed, three
// frames each), for the tests and fuzz seeds that damage real recordings.
#pragma once

#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <XnPropNames.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Orvo::OpenNI::Testing {

inline constexpr XnUInt32 kTinyFrames = 3;

/// Throws when a framework call of the test's own failed.
inline void MockOk(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
    }
}

/// A mock depth or RGB image generator of `width` x `height` that looks like
/// a real one to the recorder once its map properties are set.
inline XnNodeHandle MockGenerator(XnContext* context, XnProductionNodeType type, const char* name, XnUInt32 width,
                                  XnUInt32 height) {
    XnNodeHandle node = nullptr;
    MockOk(xnCreateMockNode(context, type, name, &node), "xnCreateMockNode");
    XnMapOutputMode mode{width, height, 30};
    // The recorder asks every generator about mirroring, which a mock answers from this property.
    MockOk(xnSetIntProperty(node, "Mirror", 1), "mirror");
    MockOk(xnSetIntProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1), "modes count");
    MockOk(xnSetGeneralProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof mode, &mode), "modes");
    MockOk(xnSetGeneralProperty(node, XN_PROP_MAP_OUTPUT_MODE, sizeof mode, &mode), "mode");
    if (type == XN_NODE_TYPE_DEPTH) {
        MockOk(xnSetIntProperty(node, XN_PROP_DEVICE_MAX_DEPTH, 10000), "max depth");
        XnFieldOfView fov{1.0, 0.75};
        MockOk(xnSetGeneralProperty(node, XN_PROP_FIELD_OF_VIEW, sizeof fov, &fov), "fov");
    } else {
        MockOk(xnSetIntProperty(node, XN_PROP_PIXEL_FORMAT, XN_PIXEL_FORMAT_RGB24), "pixel format");
    }
    return node;
}

/// A recorder of `depth` (compressed with `depthCodec`) and `image`
/// (with `imageCodec`) into `path`.
inline XnNodeHandle MockRecorder(XnContext* context, const std::filesystem::path& path, XnNodeHandle depth,
                                 XnCodecID depthCodec, XnNodeHandle image,
                                 XnCodecID imageCodec = XN_CODEC_UNCOMPRESSED) {
    XnNodeHandle recorder = nullptr;
    MockOk(xnCreateRecorder(context, "oni", &recorder), "xnCreateRecorder");
    MockOk(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, path.c_str()), "destination");
    MockOk(xnAddNodeToRecording(recorder, depth, depthCodec), "add depth");
    MockOk(xnAddNodeToRecording(recorder, image, imageCodec), "add image");
    return recorder;
}

/// Releases `recorder` (which completes its file) and shuts `context` down.
inline void EndMockRecording(XnContext* context, XnNodeHandle recorder) {
    xnProductionNodeRelease(recorder);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(context);
#pragma GCC diagnostic pop
}

/// Records the tiny session into `path` (the context's module registry must
/// hold the mock nodes, the recorder and the codecs).
inline void RecordTiny(const std::filesystem::path& path) {
    XnContext* context = nullptr;
    MockOk(xnInit(&context), "xnInit");
    XnNodeHandle depth = MockGenerator(context, XN_NODE_TYPE_DEPTH, "Depth1", 4, 2);
    XnNodeHandle image = MockGenerator(context, XN_NODE_TYPE_IMAGE, "Image1", 4, 2);
    XnNodeHandle recorder = MockRecorder(context, path, depth, XN_CODEC_16Z, image);
    for (XnUInt32 frame = 1; frame <= kTinyFrames; ++frame) {
        std::vector<XnDepthPixel> depthPixels(8, static_cast<XnDepthPixel>(frame * 100));
        std::vector<XnUInt8> imagePixels(24, static_cast<XnUInt8>(frame));
        MockOk(xnMockDepthSetData(depth, frame, frame * 1000, 16, depthPixels.data()), "depth data");
        MockOk(xnMockImageSetData(image, frame, frame * 1000 + 10, 24, imagePixels.data()), "image data");
        MockOk(xnRecord(recorder), "xnRecord");
    }
    EndMockRecording(context, recorder);
}

}  // namespace Orvo::OpenNI::Testing
