// ROS 2 MCAP files of a depth camera.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "Decode.hpp"
#include "Input.hpp"
#include "Mcap.hpp"
#include "RosMessages.hpp"

namespace Orvo::Tool {

namespace {

using namespace Orvo::Formats;

// 16UC1 is read as millimetres and 32FC1 as metres (see ReadDepth).
bool IsDepthEncoding(const std::string& encoding) { return encoding == "16UC1" || encoding == "32FC1"; }
bool IsColourEncoding(const std::string& encoding) { return encoding == "rgb8" || encoding == "bgr8"; }

// Where a topic's camera info is, by ROS 2's camera conventions: beside the image topic.
std::string CameraInfoTopicOf(const std::string& imageTopic) {
    // Replaces the last path element: "/camera/depth/image_raw" gives "/camera/depth/camera_info".
    // A topic without a slash, such as "depth", gives "/camera_info".
    const std::size_t slash = imageTopic.rfind('/');
    return (slash == std::string::npos ? std::string() : imageTopic.substr(0, slash)) + "/camera_info";
}

// What the first pass learnt of a topic.
struct Topic {
    // Set again from every message, so it is the schema name of the last message seen.
    std::string Type;  // the schema's name
    // For an Image topic this is taken from the first message only. For a CompressedImage it is
    // overwritten each time, so it holds the last message's format.
    std::string Encoding;  // of the first image (or "jpeg" and the like for a compressed one)
    // Set only from the first Image message; ReadDepth checks later frames against the camera.
    std::uint32_t Width = 0, Height = 0;
    std::size_t Messages = 0;
    // The stamp of each Image or CompressedImage message, in file order.
    std::vector<std::uint64_t> Times;  // microseconds, of every image
    // Only the first CameraInfo message is kept.
    std::optional<RosCameraInfo> Info;
};

std::uint64_t StampOf(const RosHeader& header, std::uint64_t logTime) {
    // The capture time; a writer that leaves it empty has the log time.
    const std::uint64_t nanoseconds = header.Stamp.Nanoseconds() != 0 ? header.Stamp.Nanoseconds() : logTime;
    // Adds 500 before dividing, so the result rounds to the nearest microsecond: 1,234,500 ns
    // gives 1235 us and 1,234,499 ns gives 1234 us.
    return (nanoseconds + 500) / 1000;
}

class McapInput final : public Input {
public:
    // The first pass reads the whole file to tally each topic, skipping messages with an unknown
    // schema or a message encoding other than cdr. It then picks the topics and rewinds, so Next
    // starts again from the top. ChooseDepth has to run before ChooseImage, because ChooseImage
    // leaves the depth topic out.
    McapInput(const std::string& file, std::string depthTopic, std::string imageTopic)
        : name(file), reader(file) {
        std::map<std::string, Topic> topics;
        McapMessage message;
        while (reader.Next(message)) {
            const McapChannel& channel = reader.Channels().at(message.ChannelId);
            const auto schema = reader.Schemas().find(channel.SchemaId);
            if (schema == reader.Schemas().end() || channel.MessageEncoding != "cdr") {
                continue;
            }
            // operator[] makes an entry the first time a topic is seen.
            Topic& topic = topics[channel.Topic];
            topic.Type = schema->second.Name;
            ++topic.Messages;
            // The message number counts from 1 within its topic, including this message.
            const std::string where = Where(channel.Topic, topic.Messages);
            try {
                if (topic.Type == kImageType.Name) {
                    const RosImage image = ReadImage(message.Data);
                    // Only the first message decides the encoding and size that topic selection
                    // goes by.
                    if (topic.Messages == 1) {
                        topic.Encoding = image.Encoding;
                        topic.Width = image.Width;
                        topic.Height = image.Height;
                    }
                    topic.Times.push_back(StampOf(image.Header, message.LogTime));
                } else if (topic.Type == kCompressedImageType.Name) {
                    const RosCompressedImage image = ReadCompressedImage(message.Data);
                    topic.Encoding = image.Format;
                    topic.Times.push_back(StampOf(image.Header, message.LogTime));
                } else if (topic.Type == kCameraInfoType.Name && !topic.Info) {
                    topic.Info = ReadCameraInfo(message.Data);
                }
            } catch (const FormatError& e) {
                throw std::runtime_error(where + ": " + e.what());
            }
        }
        ChooseDepth(topics, depthTopic);
        ChooseImage(topics, imageTopic);
        // ChooseImage rewinds only when it finds an image topic, so this rewind is needed for
        // files without one.
        reader.Rewind();
    }

    [[nodiscard]] DepthCamera Camera() const override { return camera; }
    [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> ImageSize() const override {
        return imageSize;
    }
    [[nodiscard]] std::uint32_t FramesPerSecond() const override { return fps; }
    [[nodiscard]] std::size_t DepthFrames() const override { return depthFrames; }
    [[nodiscard]] std::string Description() const override {
        return std::to_string(depthFrames) + " depth frames of " + depth + " (" + depthEncoding + ")" +
               (image.empty() ? std::string() : " and " + std::to_string(imageFrames) + " images of " + image) +
               " in " + name;
    }

    // Reads on until it finds a message of the depth or image topic and returns it as a step. A
    // step holds a depth frame or an image, never both. Messages of other topics are skipped, and
    // false comes at the end of the file.
    bool Next(InputStep& step) override {
        McapMessage message;
        while (reader.Next(message)) {
            const std::string& topic = reader.Channels().at(message.ChannelId).Topic;
            if (topic != depth && topic != image) {
                continue;
            }
            step = {};
            try {
                if (topic == depth) {
                    ReadDepth(message, step);
                } else {
                    ReadColour(message, step);
                }
            } catch (const FormatError& e) {
                // ReadDepth and ReadColour raise their counts first, so the count names the
                // message that failed.
                throw std::runtime_error(Where(topic, topic == depth ? depthRead : imageRead) + ": " + e.what());
            }
            return true;
        }
        return false;
    }

private:
    [[nodiscard]] std::string Where(const std::string& topic, std::size_t message) const {
        return name + ", topic " + topic + ", message " + std::to_string(message);
    }

    // A given topic must exist and be an Image topic; its encoding is checked further down.
    // Without a given topic, exactly one Image topic must have a first message with a depth
    // encoding.
    void ChooseDepth(const std::map<std::string, Topic>& topics, const std::string& given) {
        if (!given.empty()) {
            const auto found = topics.find(given);
            if (found == topics.end() || found->second.Type != kImageType.Name) {
                throw std::runtime_error(name + ": no sensor_msgs/msg/Image topic " + given + Candidates(topics));
            }
            depth = given;
        } else {
            std::vector<std::string> found;
            for (const auto& [topic, seen] : topics) {
                if (seen.Type == kImageType.Name && IsDepthEncoding(seen.Encoding)) {
                    found.push_back(topic);
                }
            }
            if (found.size() != 1) {
                throw std::runtime_error(name + (found.empty() ? ": no depth Image topic (16UC1 or 32FC1)"
                                                               : ": several depth topics; choose one with "
                                                                 "--depth-topic") +
                                         Candidates(topics));
            }
            depth = found.front();
        }
        // Checking the encoding here also covers a given topic whose first image is not depth.
        const Topic& topic = topics.at(depth);
        depthEncoding = topic.Encoding;
        if (!IsDepthEncoding(depthEncoding)) {
            throw std::runtime_error(Where(depth, 1) + ": the encoding '" + depthEncoding +
                                     "' is not depth (16UC1 in millimetres, or 32FC1 in metres)");
        }
        const std::string infoTopic = CameraInfoTopicOf(depth);
        const auto info = topics.find(infoTopic);
        if (info == topics.end() || !info->second.Info) {
            throw std::runtime_error(name + ": the depth topic " + depth + " has no CameraInfo (looked for " +
                                     infoTopic + "); its field of view is needed");
        }
        // k is the row-major 3x3 camera matrix: K[0] is fx, K[4] fy, K[2] cx and K[5] cy.
        const RosCameraInfo& k = *info->second.Info;
        // The CameraInfo must describe a camera the size of the depth topic's first frame.
        if (k.Width != topic.Width || k.Height != topic.Height) {
            throw std::runtime_error(name + ", topic " + infoTopic + ": a camera of " + std::to_string(k.Width) +
                                     " x " + std::to_string(k.Height) + " pixels, but the depth frames of " + depth +
                                     " are " + std::to_string(topic.Width) + " x " + std::to_string(topic.Height));
        }
        camera = {k.Width, k.Height, k.K[0], k.K[4], k.K[2], k.K[5]};
        const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
        // Unlike the folder input, the principal point is not checked here.
        if (camera.Width == 0 || camera.Height == 0 || !positive(camera.Fx) || !positive(camera.Fy)) {
            throw std::runtime_error(name + ", topic " + infoTopic + ": no focal lengths (k is " +
                                     std::to_string(camera.Fx) + ", ..., " + std::to_string(camera.Fy) + ")");
        }
        // The count of depth messages from the first pass, used for progress; Next does not
        // compare against it.
        depthFrames = topic.Messages;
        // RateOf throws if the depth stamps do not strictly increase, so their order is known
        // before any frame is decoded.
        fps = RateOf(topic.Times, name + ", topic " + depth);
    }

    void ChooseImage(const std::map<std::string, Topic>& topics, const std::string& given) {
        std::vector<std::string> found;
        for (const auto& [topic, seen] : topics) {
            // A topic counts as colour if it is any CompressedImage topic, or an Image topic whose
            // first message is rgb8 or bgr8. The depth topic never counts.
            const bool colour = (seen.Type == kImageType.Name && IsColourEncoding(seen.Encoding)) ||
                                seen.Type == kCompressedImageType.Name;
            if (topic != depth && colour && (given.empty() || given == topic)) {
                found.push_back(topic);
            }
        }
        if (!given.empty() && found.empty()) {
            throw std::runtime_error(name + ": no colour image topic " + given + " (rgb8 or bgr8 Image, or "
                                     "CompressedImage)" + Candidates(topics));
        }
        // More than one can only be found when no topic was given, since a given name matches at
        // most one topic.
        if (found.size() > 1) {
            throw std::runtime_error(name + ": several image topics; choose one with --image-topic" +
                                     Candidates(topics));
        }
        if (found.empty()) {
            return;
        }
        image = found.front();
        imageFrames = topics.at(image).Messages;
        (void)RateOf(topics.at(image).Times, name + ", topic " + image);
        // The first image tells the size of all.
        reader.Rewind();
        McapMessage message;
        // ReadColour on the topic's first message sets imageSize as a side effect. That size is
        // what ImageSize reports and what every later image must match.
        while (reader.Next(message)) {
            if (reader.Channels().at(message.ChannelId).Topic == image) {
                InputStep step;
                try {
                    ReadColour(message, step);
                } catch (const FormatError& e) {
                    throw std::runtime_error(Where(image, 1) + ": " + e.what());
                }
                break;
            }
        }
        // The probe raised imageRead, so it is reset for Next to count from 1 again. lastImage is
        // left as it is, but it is ignored while imageRead is 1.
        imageRead = 0;
        reader.Rewind();
    }

    // Lists every image topic with its first encoding, or its type when the encoding is empty.
    // Example: " (image topics: /a 16UC1, /b jpeg)".
    std::string Candidates(const std::map<std::string, Topic>& topics) const {
        std::string text;
        for (const auto& [topic, seen] : topics) {
            if (seen.Type == kImageType.Name || seen.Type == kCompressedImageType.Name) {
                text += (text.empty() ? " (image topics: " : ", ") + topic + " " +
                        (seen.Encoding.empty() ? std::string(seen.Type) : seen.Encoding);
            }
        }
        return text.empty() ? " (the file has no image topics)" : text + ")";
    }

    // Every frame must keep the first frame's encoding and the camera's size, be little-endian,
    // and have rows of at least width times the pixel size. Rows are copied one at a time because
    // Step may be longer than a row of pixels.
    void ReadDepth(const McapMessage& message, InputStep& step) {
        ++depthRead;
        const RosImage frame = ReadImage(message.Data);
        if (frame.Encoding != depthEncoding) {
            throw FormatError("the encoding changes from " + depthEncoding + " to " + frame.Encoding);
        }
        if (frame.Width != camera.Width || frame.Height != camera.Height) {
            throw FormatError(std::to_string(frame.Width) + " x " + std::to_string(frame.Height) +
                              " pixels, but the depth frames are " + std::to_string(camera.Width) + " x " +
                              std::to_string(camera.Height));
        }
        if (frame.BigEndian) {
            throw FormatError("big-endian depth, which is not supported");
        }
        // A 32FC1 pixel is a 4-byte float and a 16UC1 pixel is 2 bytes.
        const std::size_t size = depthEncoding == "32FC1" ? 4 : 2;
        if (frame.Step < std::uint64_t{frame.Width} * size) {
            throw FormatError("rows of " + std::to_string(frame.Step) + " bytes are shorter than " +
                              std::to_string(frame.Width) + " pixels");
        }
        step.Depth.resize(std::size_t{frame.Width} * frame.Height);
        for (std::uint32_t y = 0; y < frame.Height; ++y) {
            const std::uint8_t* row = frame.Data.data() + std::size_t{y} * frame.Step;
            std::uint16_t* out = step.Depth.data() + std::size_t{y} * frame.Width;
            if (size == 2) {
                // 16-bit millimetres are copied over unchanged, byte for byte.
                std::memcpy(out, row, std::size_t{frame.Width} * 2);
            } else {
                for (std::uint32_t x = 0; x < frame.Width; ++x) {
                    float metres = 0;
                    std::memcpy(&metres, row + std::size_t{x} * 4, 4);
                    // No reading (NaN, infinity, 0) and what 16 bits of millimetres cannot hold become 0.
                    const float mm = metres * 1000.0F;
                    out[x] = std::isfinite(mm) && mm >= 0.5F && mm < 65535.5F
                                 ? static_cast<std::uint16_t>(std::lround(mm))
                                 : 0;
                }
            }
        }
        const std::uint64_t time = StampOf(frame.Header, message.LogTime);
        // The first frame is exempt; each later one must come strictly after the one before.
        if (depthRead > 1 && time <= lastDepth) {
            throw FormatError("its time (" + std::to_string(time) + " us) does not come after the previous frame's (" +
                              std::to_string(lastDepth) + " us)");
        }
        lastDepth = time;
        step.DepthTime = time;
    }

    // Decodes a CompressedImage through DecodeRgb, or converts a raw rgb8/bgr8 Image to RGB.
    // DecodeRgb's runtime_error is turned into a FormatError so that Next adds the topic and the
    // message number.
    void ReadColour(const McapMessage& message, InputStep& step) {
        ++imageRead;
        Rgb8 picture;
        RosHeader header;
        // The kind is taken from the schema of this message's own channel.
        const std::string& type = reader.Schemas().at(reader.Channels().at(message.ChannelId).SchemaId).Name;
        if (type == kCompressedImageType.Name) {
            const RosCompressedImage compressed = ReadCompressedImage(message.Data);
            header = compressed.Header;
            try {
                picture = DecodeRgb(compressed.Data, "the compressed image");
            } catch (const std::runtime_error& e) {
                throw FormatError(e.what());
            }
        } else {
            const RosImage frame = ReadImage(message.Data);
            header = frame.Header;
            if (!IsColourEncoding(frame.Encoding)) {
                throw FormatError("the encoding '" + frame.Encoding + "' is not a colour image (rgb8 or bgr8)");
            }
            if (frame.Step < std::uint64_t{frame.Width} * 3) {
                throw FormatError("rows of " + std::to_string(frame.Step) + " bytes are shorter than " +
                                  std::to_string(frame.Width) + " pixels");
            }
            picture.Width = frame.Width;
            picture.Height = frame.Height;
            picture.Pixels.resize(std::size_t{frame.Width} * frame.Height * 3);
            const bool bgr = frame.Encoding == "bgr8";
            for (std::uint32_t y = 0; y < frame.Height; ++y) {
                const std::uint8_t* row = frame.Data.data() + std::size_t{y} * frame.Step;
                std::uint8_t* out = picture.Pixels.data() + std::size_t{y} * frame.Width * 3;
                for (std::uint32_t x = 0; x < frame.Width; ++x) {
                    // For bgr8, red is byte 2 and blue is byte 0 of each pixel; green stays in the
                    // middle.
                    out[3 * x] = row[3 * x + (bgr ? 2 : 0)];
                    out[3 * x + 1] = row[3 * x + 1];
                    out[3 * x + 2] = row[3 * x + (bgr ? 0 : 2)];
                }
            }
        }
        if (picture.Width == 0 || picture.Height == 0) {
            throw FormatError("an empty image");
        }
        // The first image, read by ChooseImage's probe, fixes the size for all later ones.
        if (!imageSize) {
            imageSize = std::make_pair(picture.Width, picture.Height);
        } else if (imageSize->first != picture.Width || imageSize->second != picture.Height) {
            throw FormatError(std::to_string(picture.Width) + " x " + std::to_string(picture.Height) +
                              " pixels, but the images are " + std::to_string(imageSize->first) + " x " +
                              std::to_string(imageSize->second));
        }
        const std::uint64_t time = StampOf(header, message.LogTime);
        // The first image is exempt; each later one must come strictly after the one before.
        if (imageRead > 1 && time <= lastImage) {
            throw FormatError("its time (" + std::to_string(time) + " us) does not come after the previous image's (" +
                              std::to_string(lastImage) + " us)");
        }
        lastImage = time;
        step.ImageTime = time;
        step.Rgb = std::move(picture.Pixels);
    }

    std::string name;
    McapReader reader;
    std::string depth;
    std::string depthEncoding;
    std::string image;
    DepthCamera camera;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> imageSize;
    std::uint32_t fps = 30;
    std::size_t depthFrames = 0;
    std::size_t imageFrames = 0;
    std::size_t depthRead = 0;
    std::size_t imageRead = 0;
    std::uint64_t lastDepth = 0;
    std::uint64_t lastImage = 0;
};

}  // namespace

std::unique_ptr<Input> OpenMcap(const std::string& file, const std::string& depthTopic, const std::string& imageTopic) {
    return std::make_unique<McapInput>(file, depthTopic, imageTopic);
}

}  // namespace Orvo::Tool
