// A small recording made by the framework's recorder from two mock nodes
// (depth 4x2 with the 16-bit Z codec, RGB image 4x2 uncompressed, three
// frames each), for the tests and fuzz seeds that damage real recordings.
#pragma once

#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <XnPropNames.h>

#include <cstdint>
#include <cstring>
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
/// hold the mock nodes, the recorder and the codecs), the depth node named
/// `depthName`; with `depthFrames` below kTinyFrames the depth node is
/// removed from the recording after that many frames, and the image node
/// records on alone.
inline void RecordTiny(const std::filesystem::path& path, const std::string& depthName = "Depth1",
                       XnUInt32 depthFrames = kTinyFrames) {
    XnContext* context = nullptr;
    MockOk(xnInit(&context), "xnInit");
    XnNodeHandle depth = MockGenerator(context, XN_NODE_TYPE_DEPTH, depthName.c_str(), 4, 2);
    XnNodeHandle image = MockGenerator(context, XN_NODE_TYPE_IMAGE, "Image1", 4, 2);
    XnNodeHandle recorder = MockRecorder(context, path, depth, XN_CODEC_16Z, image);
    for (XnUInt32 frame = 1; frame <= kTinyFrames; ++frame) {
        std::vector<XnDepthPixel> depthPixels(8, static_cast<XnDepthPixel>(frame * 100));
        std::vector<XnUInt8> imagePixels(24, static_cast<XnUInt8>(frame));
        if (frame <= depthFrames) {
            MockOk(xnMockDepthSetData(depth, frame, frame * 1000, 16, depthPixels.data()), "depth data");
        }
        MockOk(xnMockImageSetData(image, frame, frame * 1000 + 10, 24, imagePixels.data()), "image data");
        MockOk(xnRecord(recorder), "xnRecord");
        if (frame == depthFrames) {
            MockOk(xnRemoveNodeFromRecording(recorder, depth), "remove depth");
        }
    }
    EndMockRecording(context, recorder);
}

inline std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

inline void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

/// Where a record lies, found by its sizes alone.
struct Located {
    std::size_t offset;
    std::uint32_t kind;
    std::uint32_t node;
    std::size_t fieldsSize;
};

inline std::vector<Located> Locate(const std::string& bytes) {
    std::vector<Located> found;
    for (std::size_t at = 24; at + 28 <= bytes.size();) {
        found.push_back({at, Get32(bytes, at + 4), Get32(bytes, at + 8), Get32(bytes, at + 12)});
        at += std::size_t{Get32(bytes, at + 12)} + Get32(bytes, at + 16);
    }
    return found;
}

/// One 4-byte field of a recording set to another value.
struct FieldChange {
    std::size_t offset;
    std::uint32_t value;
};

/// Every 4-byte field of the header and of the records other than frames
/// (whose payload is the codec's business) set in turn to a few values that
/// break sizes, counts, offsets and kinds.
inline std::vector<FieldChange> SingleFieldChanges(const std::string& whole) {
    std::vector<std::size_t> offsets = {4, 8, 12, 16, 20};
    for (const Located& record : Locate(whole)) {
        if (record.kind == 10) {
            continue;
        }
        for (std::size_t at = 4; at + 4 <= record.fieldsSize; at += 4) {
            offsets.push_back(record.offset + at);
        }
    }
    std::vector<FieldChange> changes;
    for (const std::size_t offset : offsets) {
        const std::uint32_t original = Get32(whole, offset);
        for (const std::uint32_t value : {0U, 0xFFFFFFFFU, 1U, 0x80U, original + 1}) {
            if (value != original) {
                changes.push_back({offset, value});
            }
        }
    }
    return changes;
}

}  // namespace Orvo::OpenNI::Testing
