// Writes the seeds of the recording-file harness into the folder given: a
// small recording made by the framework's recorder from mock nodes (through
// the system's module registry), the same cut short, and unfinished.
#include <XnCodecIDs.h>
#include <XnOpenNI.h>
#include <XnPropNames.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Ok(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK) {
        throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
    }
}

XnNodeHandle Mock(XnContext* context, XnProductionNodeType type, const char* name) {
    XnNodeHandle node = nullptr;
    Ok(xnCreateMockNode(context, type, name, &node), "xnCreateMockNode");
    XnMapOutputMode mode{4, 2, 30};
    Ok(xnSetIntProperty(node, "Mirror", 1), "mirror");
    Ok(xnSetIntProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1), "modes count");
    Ok(xnSetGeneralProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof mode, &mode), "modes");
    Ok(xnSetGeneralProperty(node, XN_PROP_MAP_OUTPUT_MODE, sizeof mode, &mode), "mode");
    return node;
}

void Record(const std::filesystem::path& path) {
    XnContext* context = nullptr;
    Ok(xnInit(&context), "xnInit");
    XnNodeHandle depth = Mock(context, XN_NODE_TYPE_DEPTH, "Depth1");
    XnNodeHandle image = Mock(context, XN_NODE_TYPE_IMAGE, "Image1");
    Ok(xnSetIntProperty(image, XN_PROP_PIXEL_FORMAT, XN_PIXEL_FORMAT_RGB24), "pixel format");
    XnNodeHandle recorder = nullptr;
    Ok(xnCreateRecorder(context, "oni", &recorder), "xnCreateRecorder");
    Ok(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, path.c_str()), "destination");
    Ok(xnAddNodeToRecording(recorder, depth, XN_CODEC_16Z), "add depth");
    Ok(xnAddNodeToRecording(recorder, image, XN_CODEC_UNCOMPRESSED), "add image");
    for (XnUInt32 frame = 1; frame <= 3; ++frame) {
        std::vector<XnDepthPixel> depthPixels(8, static_cast<XnDepthPixel>(frame * 100));
        std::vector<XnUInt8> imagePixels(24, static_cast<XnUInt8>(frame));
        Ok(xnMockDepthSetData(depth, frame, frame * 1000, 16, depthPixels.data()), "depth data");
        Ok(xnMockImageSetData(image, frame, frame * 1000, 24, imagePixels.data()), "image data");
        Ok(xnRecord(recorder), "xnRecord");
    }
    xnProductionNodeRelease(recorder);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    xnShutdown(context);
#pragma GCC diagnostic pop
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        Record(folder / "whole.oni");
        std::ifstream file(folder / "whole.oni", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::ofstream(folder / "half.oni", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::ofstream(folder / "header.oni", std::ios::binary) << bytes.substr(0, 24);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
