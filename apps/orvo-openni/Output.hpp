// What the tool writes: the terminal's status and event lines, the output
// folder and the joints table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Orvo/OpenNI/Records.hpp"

namespace Orvo::Tool {

/// Standard output. On a terminal one status line is rewritten in place and
/// event lines scroll above it; otherwise (and on a terminal with TERM=dumb)
/// only whole lines, no control characters. When the output's reader goes
/// away (a pipe to `head -1`), the run is asked to stop as by a signal
/// (SIGPIPE) and nothing more is written.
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
    /// Flushes; a failed write to a reader that went away stops the run.
    void Flush();

    bool live = false;
    bool statusShown = false;
    bool gone = false;
};

/// The output folder of a run: made (with its parents) if missing, proven
/// writable without touching any name in it, and locked for the run, so that
/// a second run into the same folder is refused instead of mixing its files
/// with this one's. Throws std::runtime_error naming the folder otherwise.
/// A shared lock admits other shared holders (exports into one folder, each
/// locking its own subfolders) and refuses only an exclusive one.
class OutputFolder {
public:
    enum class Lock { Exclusive, Shared };
    explicit OutputFolder(std::filesystem::path folder, Lock lock = Lock::Exclusive);
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;
    ~OutputFolder();

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return folder; }
    /// Writes the file `name` of the folder whole or not at all: `write`
    /// writes a new file of the folder at the path it is given, which then
    /// replaces `name` (a link of that name is replaced, not followed).
    void WriteWhole(const std::string& name, const std::function<void(const std::filesystem::path&)>& write) const;

private:
    std::filesystem::path folder;
    /// The folder, open and locked (flock) while the run lasts.
    int descriptor = -1;
};

/// A new, empty file of a name no one uses, beside `target` in its folder
/// (".NAME.XXXXXX" + `suffix`), made without touching any existing name.
/// Throws std::runtime_error naming the folder when it cannot be made.
std::filesystem::path MakeFileBeside(const std::filesystem::path& target, const std::string& suffix);

/// What SyncToDisk waits for: the file alone, or everything written to its
/// file system (the file and what was written before it).
enum class Sync { File, FileSystem };
/// Waits until what `what` names of `file` is on the disk, so that a name
/// given to it afterwards never names bytes a power cut loses. Throws
/// std::runtime_error naming the file.
void SyncToDisk(const std::filesystem::path& file, Sync what);

/// Renames `from` to `to` in the same folder; an existing `to` is replaced
/// only when `replace` says so. Throws std::runtime_error naming `to`.
void MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

/// A file written as frames come, under a hidden name beside `target`
/// (MakeFileBeside with `suffix`), and given its own name only when complete;
/// removed unless it is. Opened in binary mode: text files get their line ends as written.
class StreamedFile {
public:
    explicit StreamedFile(std::filesystem::path target, const std::string& suffix = "");
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;
    ~StreamedFile();

    std::ofstream& Out() { return file; }
    /// The hidden name it is written under until Finish().
    [[nodiscard]] const std::filesystem::path& Written() const noexcept { return written; }

    /// Flushes and renames; throws std::runtime_error naming the file.
    void Finish();

private:
    std::filesystem::path target;
    std::filesystem::path written;
    std::ofstream file;
    bool done = false;
};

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
