// What the tool writes: the terminal's status and event lines, the output
// folder and the joints table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool {

/// Standard output. On a terminal one status line is rewritten in place and
/// event lines scroll above it; otherwise only whole lines, no control characters.
class Console {
public:
    Console();
    [[nodiscard]] bool Live() const noexcept { return live; }
    /// A line that stays (events, notes).
    void Line(const std::string& text);
    /// Replaces the status line; does nothing when output is not a terminal.
    void Status(const std::string& text);
    /// Ends the status line so that what follows starts on a line of its own.
    void EndStatus();

private:
    bool live = false;
    bool statusShown = false;
};

/// Makes `folder` (and its parents) and proves that a file can be written in
/// it; throws std::runtime_error naming the folder and the reason otherwise.
void PrepareOutputFolder(const std::filesystem::path& folder);

/// joints.csv: one row per frame, user and joint, written as frames come so
/// that the rows so far are complete whenever the run ends.
class JointsTable {
public:
    explicit JointsTable(const std::filesystem::path& path);
    void Add(std::uint32_t frameId, std::uint64_t timestamp, std::uint16_t user, OpenNI::SkeletonJoint joint,
             const OpenNI::SkeletonJointPosition& position);
    /// Ends the frame's rows: they reach the file now.
    void EndFrame();

private:
    std::filesystem::path path;
    std::ofstream file;
};

/// The framework's name of a joint ("Head", "LeftHand", ...).
const char* JointName(OpenNI::SkeletonJoint joint);

}  // namespace Orvo::Tool
