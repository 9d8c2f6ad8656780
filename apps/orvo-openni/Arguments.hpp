// The command line: subcommands, their options and their help.
#pragma once

#include <memory>
#include <string>

#include "Export.hpp"
#include "convert/Convert.hpp"
#include "Session.hpp"
#include "view/View.hpp"

namespace CLI {
class App;
}

namespace Orvo::Tool {

struct Arguments {
    enum class Command { None, Info, Track, Record, Play, Repair, Export, View, Convert };
    Command Chosen = Command::None;
    /// track and play.
    TrackOptions Track;
    RecordOptions Record;
    std::string InfoSource;
    RepairOptions Repair;
    ExportOptions Export;
    ViewOptions View;
    ConvertOptions Convert;
};

/// The parser; it fills `arguments` when it parses.
std::unique_ptr<CLI::App> MakeParser(Arguments& arguments);

}  // namespace Orvo::Tool
