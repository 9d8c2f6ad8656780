// `orvo-openni view`: a sensor or a recording, live in the browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "../Output.hpp"

namespace Orvo::Tool {

struct ViewOptions {
    /// A configuration file or a recording (.oni); empty for the virtual sensor.
    std::string Source;
    /// 0 for any free port.
    std::uint16_t Port = 8080;
    /// The address to listen on instead of 127.0.0.1; control then needs the printed token.
    std::optional<std::string> Listen;
    /// A live sensor's recordings go here when the page asks.
    std::optional<std::filesystem::path> RecordDir;
};

/// Serves the viewer until Ctrl-C or SIGTERM; returns 0.
int View(const ViewOptions& options, Console& console);

}  // namespace Orvo::Tool
