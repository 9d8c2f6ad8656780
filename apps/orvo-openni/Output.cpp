#include "Output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace Orvo::Tool {

Console::Console() : live(isatty(STDOUT_FILENO) != 0) {}

void Console::Line(const std::string& text) {
    if (statusShown) {
        std::cout << "\r\033[K";
        statusShown = false;
    }
    std::cout << text << '\n' << std::flush;
}

void Console::Status(const std::string& text) {
    if (!live) {
        return;
    }
    std::cout << "\r\033[K" << text << std::flush;
    statusShown = true;
}

void Console::EndStatus() {
    if (statusShown) {
        std::cout << '\n' << std::flush;
        statusShown = false;
    }
}

void PrepareOutputFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("cannot make the output folder " + folder.string() + ": " + error.message());
    }
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("the output folder " + folder.string() + " is not a folder");
    }
    // Writing a file is the only test that holds for every user, root included.
    std::filesystem::path probe = folder / ".orvo-openni-write-test";
    std::ofstream file(probe);
    if (!file) {
        throw std::runtime_error("cannot write in the output folder " + folder.string() + ": " + std::strerror(errno));
    }
    file.close();
    std::filesystem::remove(probe, error);
}

JointsTable::JointsTable(const std::filesystem::path& path) : path(path), file(path) {
    if (!file) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    file << "frame_id,timestamp_us,user,joint,x_mm,y_mm,z_mm,confidence\n";
}

namespace {

/// Shortest round-trip decimal form, whatever the locale.
std::string Number(float value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

}  // namespace

void JointsTable::Add(std::uint32_t frameId, std::uint64_t timestamp, std::uint16_t user, OpenNI::SkeletonJoint joint,
                      const OpenNI::SkeletonJointPosition& position) {
    file << frameId << ',' << timestamp << ',' << user << ',' << JointName(joint) << ',' << Number(position.Position.X)
         << ',' << Number(position.Position.Y) << ',' << Number(position.Position.Z) << ','
         << Number(position.Confidence) << '\n';
}

void JointsTable::EndFrame() {
    file.flush();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

const char* JointName(OpenNI::SkeletonJoint joint) {
    static constexpr std::array<const char*, 25> names = {
        "None",       "Head",      "Neck",           "Torso",         "Waist",       "LeftCollar",    "LeftShoulder",
        "LeftElbow",  "LeftWrist", "LeftHand",       "LeftFingertip", "RightCollar", "RightShoulder", "RightElbow",
        "RightWrist", "RightHand", "RightFingertip", "LeftHip",       "LeftKnee",    "LeftAnkle",     "LeftFoot",
        "RightHip",   "RightKnee", "RightAnkle",     "RightFoot"};
    const auto index = static_cast<std::size_t>(joint);
    return index < names.size() ? names[index] : "Unknown";
}

}  // namespace Orvo::Tool
