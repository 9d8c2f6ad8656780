// A recording while it is made: a new file beside its final name, which it
// takes only once complete and playable.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Orvo/OpenNI.hpp"
#include "Output.hpp"
#include "Signals.hpp"

namespace Orvo::Tool {

/// Throws unless a recording can be made as `output`: its folder exists and
/// it is not a folder, nor a file that exists already unless `overwrite`
/// (a UsageError then).
void CheckRecordingDestination(const std::string& output, bool overwrite);

/// The recording while it is made: a new file of a name of its own beside
/// OUTPUT, removed unless it becomes OUTPUT (or must be kept). A second
/// Ctrl-C leaves it, cut short, and names it: repair recovers its frames.
class NewFile {
public:
    explicit NewFile(const std::string& output) : path(Make(output)) {
        NameOnImmediateExit(path.string(), "holds what was recorded, cut short: orvo-openni repair recovers it");
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        RemoveOnImmediateExit({});
        if (!moved) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path; }

    /// Throws unless the file opens as a recording, as `play` will open it.
    void CheckPlays(const std::string& output) const {
        try {
            (void)OpenNI::OpenRecording(path.string());
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot record to '" + output +
                                     "': the recording made does not play back: " + e.what());
        }
    }

    /// Gives the file its name once it is on the disk (else a power cut
    /// could leave OUTPUT naming a file without its frames, in place of the
    /// one --overwrite replaced); when that fails, the file stays under its
    /// own name, which the message gives.
    void MoveTo(const std::string& output, bool replace) {
        moved = true;
        try {
            SyncToDisk(path, Sync::File);
            MoveIntoPlace(path, output, replace);
            // Complete under OUTPUT now: a second Ctrl-C has nothing cut short to name.
            RemoveOnImmediateExit({});
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) + "; the recording is kept as " + path.string());
        }
    }

    /// Leaves the file under its own name (a recording that does not play
    /// but holds frames, for repair); returns that name.
    const std::filesystem::path& Keep() noexcept {
        moved = true;
        return path;
    }

private:
    static std::filesystem::path Make(const std::string& output) {
        try {
            return MakeFileBeside(output, ".oni");
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("cannot record to '" + output + "': " + e.what());
        }
    }

    std::filesystem::path path;
    bool moved = false;
};

}  // namespace Orvo::Tool
