// Opening a configuration and running the tool's subcommands on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Orvo/OpenNI/Context.hpp"
#include "Output.hpp"

namespace Orvo::Tool {

struct TrackOptions {
    /// A configuration file; empty for the virtual sensor.
    std::string Source;
    std::optional<std::uint64_t> Frames;
    std::optional<double> Seconds;
    std::optional<std::filesystem::path> Out;
};

/// The virtual sensor's configuration: beside OPEN_NI_INSTALL_PATH's registry,
/// else the build tree's private registry (which then becomes the
/// registry), else the installed one. Throws std::runtime_error with a hint.
std::string DefaultSource(Console& console);

/// A context built from `source`. The error names the file and the
/// framework's status text, with a hint about module registries only when the
/// framework found no module for a node.
std::shared_ptr<OpenNI::Context> OpenSource(const std::string& source);

/// Returns the exit code: 0, or 128 + the signal that stopped the run.
int Track(const TrackOptions& options, Console& console);
int Info(const std::string& source, Console& console);

}  // namespace Orvo::Tool
