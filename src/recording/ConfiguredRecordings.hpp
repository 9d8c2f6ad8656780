// The recordings a configuration file names, checked before the framework's
// loader opens them: its player trusts every size, offset and name in a
// recording, and a damaged one would crash it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

/// The `file` attribute of every <OpenNI><ProductionNodes><Recording> element
/// of the configuration `xml`, in order, with the XML's character references
/// decoded. Comments, CDATA sections, processing instructions and
/// declarations are skipped as the framework's loader skips them; a document
/// too malformed to follow ends the scan (the loader then refuses it).
///
/// A scanner of the few constructs the framework's loader reads: the project
/// has no XML library, and a reader of the whole language would find nothing
/// more here.
[[nodiscard]] std::vector<std::string> RecordingsNamedIn(std::string_view xml);

/// Checks, as OpenRecording does, every recording the configuration file at
/// `configPath` names and that exists: std::runtime_error "cannot play
/// '<file>': <why>" for one that is not a regular file, cannot be read or is
/// damaged. A configuration file that cannot be read, or a recording that
/// does not exist, is left to the framework, which reports it.
///
/// Returns the files checked, each locked shared as a played recording is,
/// for the context to keep open while it lives.
///
/// The framework opens each recording again by its name after this check:
/// a file swapped in between reaches its player unchecked.
[[nodiscard]] std::vector<FileDescriptor> CheckConfiguredRecordings(const char* configPath);

}  // namespace Orvo::OpenNI::detail
