// `repair`: the complete frames of a recording cut short, in a playable file.
#include <string>

#include "Common.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "Session.hpp"

namespace Orvo::Tool {

using namespace OpenNI;

std::string RepairedName(const std::string& cutFile) {
    // IsRecordingName has checked the extension: the name ends in four characters ".oni".
    return cutFile.substr(0, cutFile.size() - 4) + ".repaired.oni";
}

int Repair(const RepairOptions& options, Console& console) {
    const std::string output = options.Output.empty() ? RepairedName(options.Cut) : options.Output;
    const RepairReport report = RepairRecording(options.Cut, output);
    if (!report.Repaired) {
        console.Line(options.Cut + " is complete: it needs no repair, and nothing was written.");
        return 0;
    }
    console.Line("Repaired " + options.Cut + " into " + output + ": " + report.Ending + ".");
    for (const RecoveredNode& node : report.Nodes) {
        console.Line("  " + NodeTypeName(node.Type) + " node " + node.Name + ": " + std::to_string(node.Frames) +
                     " frames recovered");
    }
    console.Line("  " + Fixed(report.Seconds(), 2) + " s recovered; " + SizeText(report.KeptBytes) + " kept, " +
                 SizeText(report.DroppedBytes) + " of incomplete tail left out");
    return 0;
}

}  // namespace Orvo::Tool
