// Opening a configuration or a recording and running the tool's subcommands on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Users.hpp"
#include "Output.hpp"

namespace Orvo::Tool {

struct TrackOptions {
    /// A configuration file or a recording (.oni); empty for the virtual sensor.
    std::string Source;
    std::optional<std::uint64_t> Frames;
    std::optional<double> Seconds;
    std::optional<std::filesystem::path> Out;
    /// Recordings only: the playback speed (0 as fast as possible; real time when absent).
    std::optional<double> Speed;
    /// Recordings only: the depth frame to start at (1 is the first).
    std::optional<std::uint32_t> From;
};

struct RecordOptions {
    /// The recording to write, ending in .oni.
    std::string Output;
    /// A configuration file; empty for the virtual sensor.
    std::string Source;
    std::optional<std::uint64_t> Frames;
    std::optional<double> Seconds;
    /// Whether an existing file of that name may be replaced (once the new recording is complete).
    bool Overwrite = false;
};

struct RepairOptions {
    /// The recording cut short, ending in .oni.
    std::string Cut;
    /// The repaired recording; empty for RepairedName(Cut).
    std::string Output;
};

/// A wrong argument found only once its file is open (a --from past the end
/// of the recording, say): the tool exits 2 as for any wrong argument.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// True for a name ending in .oni in any case, which the framework's player takes.
bool IsRecordingName(const std::string& name);

/// Run from the build tree with no OPEN_NI_INSTALL_PATH, makes the build's
/// private registry of the virtual sensor the registry, and says so; returns
/// whether it did.
bool UseBuildRegistry(Console& console);

/// The virtual sensor's configuration: beside OPEN_NI_INSTALL_PATH's registry,
/// else the build tree's private registry (which then becomes the
/// registry), else the installed one. Throws std::runtime_error with a hint.
std::string DefaultSource(Console& console);

/// A context built from `source`, a configuration file, or opened from it
/// through the player when it is a recording (.oni). The error names the
/// file and the framework's status text, with a hint about module registries
/// only when the framework found no module for a node.
std::shared_ptr<OpenNI::Context> OpenSource(const std::string& source);

/// The user node that finds the users of a played recording: the one
/// `context` holds, else one made on its played depth node. When none can be
/// made, says so on `console` ("No user node" + `without` + the framework's
/// reason, with a hint when no module makes one), unless `told` says it was
/// said already (then sets it), and returns none.
std::optional<OpenNI::UserGenerator> UsersOfRecording(const std::shared_ptr<OpenNI::Context>& context, Console& console,
                                                      const std::string& without = {}, bool* told = nullptr);

/// Each returns the exit code: 0, or 128 + the signal that stopped the run.
int Track(const TrackOptions& options, Console& console);
int Record(const RecordOptions& options, Console& console);
/// Recovers the complete frames of a cut recording; 0 when repaired or complete already.
int Repair(const RepairOptions& options, Console& console);
/// The default name of the repaired recording: CUT.oni gives CUT.repaired.oni.
std::string RepairedName(const std::string& cutFile);
/// What a configuration gives, or what a recording holds.
int Info(const std::string& source, Console& console);

}  // namespace Orvo::Tool
