/*
 * Turns browser text into checked Commands, and builds the JSON text messages and binary frame
 * messages sent to the page. ParseCommand parses without exceptions, then checks each field
 * through Field; any failure throws std::invalid_argument, whose text becomes the error reply.
 * Every outgoing message is dumped compactly with the replace handler, so bytes that are not UTF-8
 * never throw. An EncodedFrame is built once, as a header without its closing brace plus a payload
 * of stream bytes. Head then gives each connection its own copy of the header, carrying its
 * counts, padded and prefixed with its length.
 */
#include "Messages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace Orvo::Tool::Web {

using nlohmann::json;

namespace {

/// The named field of `message`, which must be there with the type `is` checks.
template <typename Check>
const json& Field(const json& message, const char* name, Check is, const char* expected) {
    // A missing field and a field of the wrong type give the same reply, e.g. "\"by\" must be 1 or
    // -1".
    const auto found = message.find(name);
    if (found == message.end() || !is(*found)) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be " + expected);
    }
    return *found;
}

json Point(const OpenNI::Vector3& point) {
    return json::array({point.X, point.Y, point.Z});
}

}  // namespace

Command ParseCommand(std::string_view text) {
    // No exceptions from the parser: a discarded value is the error.
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        throw std::invalid_argument("not JSON");
    }
    if (!message.is_object()) {
        throw std::invalid_argument("a message must be a JSON object");
    }
    // The type is checked before any other field, so an object without a string "type" never
    // reaches the per-type checks below.
    const std::string type = Field(
                                 message, "type", [](const json& v) { return v.is_string(); }, "a string")
                                 .get<std::string>();
    Command command;
    const auto wholeNumber = [](const json& v) { return v.is_number_integer(); };
    if (type == "play") {
        command.What = Command::Kind::Play;
    } else if (type == "pause") {
        command.What = Command::Kind::Pause;
    } else if (type == "step") {
        command.What = Command::Kind::Step;
        // wholeNumber accepts only JSON integers, so a "by" of 1.0 is rejected here, before the
        // value check.
        const json& by = Field(message, "by", wholeNumber, "1 or -1");
        // Unsigned and signed integers compare by value.
        if (by != 1 && by != -1) {
            throw std::invalid_argument("\"by\" must be 1 or -1");
        }
        command.Frame = by.get<std::int64_t>();
    } else if (type == "seek") {
        command.What = Command::Kind::Seek;
        const json& frame = Field(message, "frame", wholeNumber, "a frame index, a whole number");
        // Unsigned and signed JSON integers are checked on their own paths so that neither get<>
        // wraps: -1 and 4294967296 both throw, while 4294967295 passes and fits in the int64
        // Frame.
        if (frame.is_number_unsigned() ? frame.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
                                       : (frame.get<std::int64_t>() < 0 ||
                                          frame.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())) {
            throw std::invalid_argument("\"frame\" must be a frame index of the recording, from 0");
        }
        command.Frame = frame.get<std::int64_t>();
    } else if (type == "speed") {
        command.What = Command::Kind::Speed;
        const double value = Field(
                                 message, "value", [](const json& v) { return v.is_number(); }, "a number")
                                 .get<double>();
        // 0 is allowed and means as fast as possible; NaN fails every comparison, so isfinite
        // rejects it explicitly, and 1000.5 is rejected by the upper bound.
        if (!std::isfinite(value) || value < 0 || value > 1000) {
            throw std::invalid_argument("\"value\" must be a speed from 0 (as fast as possible) to 1000");
        }
        command.Speed = value;
    } else if (type == "repeat") {
        command.What = Command::Kind::Repeat;
        command.Repeat = Field(
                             message, "value", [](const json& v) { return v.is_boolean(); }, "true or false")
                             .get<bool>();
    } else if (type == "record-start") {
        command.What = Command::Kind::RecordStart;
    } else if (type == "record-stop") {
        command.What = Command::Kind::RecordStop;
    } else if (type == "received") {
        command.What = Command::Kind::Received;
        const json& frames = Field(message, "frames", wholeNumber, "the number of frames taken in, a whole number");
        // A negative signed value is rejected. An unsigned value is never negative but may exceed
        // int64, so it is clamped below: 18446744073709551615 becomes 9223372036854775807.
        if (!frames.is_number_unsigned() && frames.get<std::int64_t>() < 0) {
            throw std::invalid_argument("\"frames\" must be the number of frames taken in, from 0");
        }
        // More than were ever sent counts as all of them.
        command.Frame = frames.is_number_unsigned()
                            ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  frames.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                            : frames.get<std::int64_t>();
    } else {
        // The type is echoed only when short and plain, as the reply is shown in the page.
        throw std::invalid_argument("unknown message type" + (type.size() <= 32 ? " \"" + type + "\"" : std::string()));
    }
    return command;
}

std::string HelloMessage(const Hello& hello, bool control) {
    // "frames" is null when the source has no frame count (a sensor). "depthUnitMm" is always 1.
    return json{
        {"type", "hello"},          {"source", hello.Recording ? "recording" : "sensor"},
        {"name", hello.Name},       {"width", hello.Width},
        {"height", hello.Height},   {"fov", {{"horizontal", hello.HorizontalFov}, {"vertical", hello.VerticalFov}}},
        {"depthUnitMm", 1},         {"maxDepth", hello.MaxDepth},
        {"streams", hello.Streams}, {"frames", hello.Frames ? json(*hello.Frames) : json(nullptr)},
        {"control", control},       {"canRecord", hello.CanRecord}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string StateMessage(const PlayState& state) {
    return json{{"type", "state"},
                {"playing", state.Playing},
                {"speed", state.Speed},
                {"repeat", state.Repeat},
                {"recording", state.Recording ? json(*state.Recording) : json(nullptr)}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EventMessage(std::string_view event, std::uint16_t user, std::uint32_t frameId, std::string_view detail) {
    return json{{"type", "event"}, {"event", event}, {"user", user}, {"frameId", frameId}, {"detail", detail}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

std::string ErrorMessage(std::string_view message) {
    // Replace, not throw, on bytes that are not UTF-8 (a file name, say).
    return json{{"type", "error"}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string RecordedMessage(std::string_view file, std::uint64_t frames) {
    return json{{"type", "recorded"}, {"file", file}, {"frames", frames}}.dump(-1, ' ', false,
                                                                               json::error_handler_t::replace);
}

const char* JointKey(OpenNI::SkeletonJoint joint) noexcept {
    // Indexed by the enum's numeric value; entry 0 is "", and any value from 25 up also gets ""
    // through the bounds check below.
    static constexpr std::array<const char*, 25> keys = {"",
                                                         "head",
                                                         "neck",
                                                         "torso",
                                                         "waist",
                                                         "left_collar",
                                                         "left_shoulder",
                                                         "left_elbow",
                                                         "left_wrist",
                                                         "left_hand",
                                                         "left_fingertip",
                                                         "right_collar",
                                                         "right_shoulder",
                                                         "right_elbow",
                                                         "right_wrist",
                                                         "right_hand",
                                                         "right_fingertip",
                                                         "left_hip",
                                                         "left_knee",
                                                         "left_ankle",
                                                         "left_foot",
                                                         "right_hip",
                                                         "right_knee",
                                                         "right_ankle",
                                                         "right_foot"};
    const auto index = static_cast<std::size_t>(joint);
    return index < keys.size() ? keys[index] : "";
}

EncodedFrame::EncodedFrame(std::uint32_t frameId, std::uint64_t timestamp, std::optional<std::uint32_t> frameIndex,
                           double updatedAtMs, const std::vector<FrameUser>& users,
                           std::span<const StreamPixels> streams)
    : frameId(frameId) {
    // The header is built as a JSON object here. Its closing brace is removed at the end, so Head
    // can append per-connection fields.
    json header{{"frameId", frameId},
                {"timestamp", timestamp},
                {"frameIndex", frameIndex ? json(*frameIndex) : json(nullptr)},
                {"updatedAt", updatedAtMs}};
    json& userList = header["users"] = json::array();
    for (const FrameUser& user : users) {
        json entry{{"id", user.Id}, {"state", user.State}};
        // A user without a centre of mass still gets the key, with null, so the page sees the same
        // fields for every user.
        entry["centerOfMass"] = user.CentreOfMass ? Point(*user.CentreOfMass) : json(nullptr);
        json& joints = entry["joints"] = json::array();
        for (const FrameJoint& joint : user.Joints) {
            joints.push_back({{"name", JointKey(joint.Joint)},
                              {"position", Point(joint.Position)},
                              {"projective", json::array({joint.Projective.X, joint.Projective.Y})},
                              {"confidence", joint.Confidence}});
        }
        userList.push_back(std::move(entry));
    }
    // First pass: each stream starts at the previous end rounded up to a multiple of 8. With
    // streams of 10 and 6 bytes, the first sits at 0 to 10 and the second at 16 to 22, so size is
    // 22.
    std::size_t size = 0;
    for (const StreamPixels& stream : streams) {
        size = (size + 7) / 8 * 8 + stream.Bytes.size();
    }
    // resize zero-fills, so the gaps between streams are zero bytes.
    payload.resize(size);
    json& streamList = header["streams"] = json::array();
    std::size_t offset = 0;
    for (const StreamPixels& stream : streams) {
        // The same rounding as the sizing pass, so every offset and length written below stays
        // inside payload.
        offset = (offset + 7) / 8 * 8;
        // An empty span may have a null data pointer, so the copy is skipped; the stream is still
        // listed, with length 0.
        if (!stream.Bytes.empty()) {
            std::memcpy(payload.data() + offset, stream.Bytes.data(), stream.Bytes.size());
        }
        streamList.push_back({{"name", stream.Name},
                              {"format", stream.Format},
                              {"width", stream.Width},
                              {"height", stream.Height},
                              {"offset", offset},
                              {"length", stream.Bytes.size()}});
        // The key is left out for raw pixels rather than written as null.
        if (stream.Encoding != nullptr) {
            streamList.back()["encoding"] = stream.Encoding;
        }
        offset += stream.Bytes.size();
    }
    // A compact dump ends with the object's '}', and pop_back drops it, leaving headerStart open
    // for the counts.
    headerStart = header.dump(-1, ' ', false, json::error_handler_t::replace);
    headerStart.pop_back();
}

std::string EncodedFrame::Head(std::uint64_t sent, std::uint64_t skipped) const {
    // Four zero bytes hold the place of the length, which is filled in once the padded size is
    // known.
    std::string head(4, '\0');
    head += headerStart;
    // The counts are appended after headerStart's last field, and the brace removed in the
    // constructor is restored.
    head += ",\"sent\":" + std::to_string(sent) + ",\"skipped\":" + std::to_string(skipped) + "}";
    // The padding covers the 4-byte prefix too, so a payload sent right after the head starts at a
    // multiple of 8. A head of 4 + 53 = 57 bytes becomes 64.
    head.resize((head.size() + 7) / 8 * 8, ' ');
    // The length excludes the prefix but includes the padding spaces: 60 in the example above.
    const auto length = static_cast<std::uint32_t>(head.size() - 4);
    // The length is written byte by byte, low byte first, so the prefix is little-endian whatever
    // the host's byte order.
    for (int i = 0; i < 4; ++i) {
        head[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFFU);
    }
    return head;
}

}  // namespace Orvo::Tool::Web
