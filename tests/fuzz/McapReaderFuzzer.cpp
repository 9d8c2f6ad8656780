// The MCAP reader and the ROS 2 messages it carries, over any bytes: never a
// read outside them (AddressSanitizer), never an exception other than the
// reader's refusal, which names the input; messages lie inside the input's
// chunks and are always on a channel the reader knows.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "Mcap.hpp"
#include "RosMessages.hpp"

namespace {

using namespace Orvo::Formats;
using Orvo::OpenNI::Fuzzing::Require;

// Small bounds, so that one input cannot hold the fuzzer for long.
constexpr McapLimits kLimits{std::uint64_t{16} << 20, std::uint64_t{16} << 20};

void ReadMessage(const std::string& type, const McapMessage& message) {
    try {
        if (type == kImageType.Name) {
            const RosImage image = ReadImage(message.Data);
            Require(std::uint64_t{image.Step} * image.Height <= image.Data.size(), "an image larger than its data");
        } else if (type == kCompressedImageType.Name) {
            (void)ReadCompressedImage(message.Data);
        } else if (type == kCameraInfoType.Name) {
            const RosCameraInfo info = ReadCameraInfo(message.Data);
            Require(info.D.size() <= message.Data.size() / 8, "more distortion values than bytes");
        }
    } catch (const FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        McapReader reader({data, size}, "input", kLimits);
        McapMessage message;
        while (reader.Next(message)) {
            const auto channel = reader.Channels().find(message.ChannelId);
            Require(channel != reader.Channels().end(), "a message on a channel the reader does not know");
            const auto schema = reader.Schemas().find(channel->second.SchemaId);
            if (schema != reader.Schemas().end()) {
                ReadMessage(schema->second.Name, message);
            }
        }
    } catch (const FormatError& e) {
        Require(std::string(e.what()).rfind("input: ", 0) == 0, std::string("a refusal that does not name the input: ") + e.what());
    }
    return 0;
}
