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

inline void TinyOk(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
    }
}

/// A mock generator of a 4x2 map, as the recorder needs it.
inline XnNodeHandle TinyMock(XnContext* context, XnProductionNodeType type, const char* name) {
    XnNodeHandle node = nullptr;
    TinyOk(xnCreateMockNode(context, type, name, &node), "xnCreateMockNode");
    XnMapOutputMode mode{4, 2, 30};
    TinyOk(xnSetIntProperty(node, "Mirror", 1), "mirror");
    TinyOk(xnSetIntProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1), "modes count");
    TinyOk(xnSetGeneralProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof mode, &mode), "modes");
    TinyOk(xnSetGeneralProperty(node, XN_PROP_MAP_OUTPUT_MODE, sizeof mode, &mode), "mode");
    return node;
}

/// Records the tiny session into `path` (the context's module registry must
/// hold the mock nodes, the recorder and the codecs).
inline void RecordTiny(const std::filesystem::path& path) {
    XnContext* context = nullptr;
    TinyOk(xnInit(&context), "xnInit");
    XnNodeHandle depth = TinyMock(context, XN_NODE_TYPE_DEPTH, "Depth1");
    TinyOk(xnSetIntProperty(depth, XN_PROP_DEVICE_MAX_DEPTH, 10000), "max depth");
    XnFieldOfView fov{1.0, 0.75};
    TinyOk(xnSetGeneralProperty(depth, XN_PROP_FIELD_OF_VIEW, sizeof fov, &fov), "fov");
    XnNodeHandle image = TinyMock(context, XN_NODE_TYPE_IMAGE, "Image1");
    TinyOk(xnSetIntProperty(image, XN_PROP_PIXEL_FORMAT, XN_PIXEL_FORMAT_RGB24), "pixel format");
    XnNodeHandle recorder = nullptr;
    TinyOk(xnCreateRecorder(context, "oni", &recorder), "xnCreateRecorder");
    TinyOk(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, path.c_str()), "destination");
    TinyOk(xnAddNodeToRecording(recorder, depth, XN_CODEC_16Z), "add depth");
    TinyOk(xnAddNodeToRecording(recorder, image, XN_CODEC_UNCOMPRESSED), "add image");
    for (XnUInt32 frame = 1; frame <= kTinyFrames; ++frame) {
        std::vector<XnDepthPixel> depthPixels(8, static_cast<XnDepthPixel>(frame * 100));
        std::vector<XnUInt8> imagePixels(24, static_cast<XnUInt8>(frame));
        TinyOk(xnMockDepthSetData(depth, frame, frame * 1000, 16, depthPixels.data()), "depth data");
        TinyOk(xnMockImageSetData(image, frame, frame * 1000 + 10, 24, imagePixels.data()), "image data");
        TinyOk(xnRecord(recorder), "xnRecord");
    }
    xnProductionNodeRelease(recorder);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(context);
#pragma GCC diagnostic pop
}

}  // namespace Orvo::OpenNI::Testing
