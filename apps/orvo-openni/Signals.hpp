// Ctrl-C and SIGTERM end the run cleanly; a second Ctrl-C ends it at once.
#pragma once

#include <string>

namespace Orvo::Tool {

/// Opens /dev/null on each of standard input, output and error that is
/// closed, so that no file the tool opens later takes descriptor 0, 1 or 2
/// and receives what is meant for the console. Call first thing.
void KeepStandardStreamsOpen() noexcept;
/// Installs the handlers of SIGINT and SIGTERM, and ignores SIGPIPE (a reader
/// that goes away asks the run to stop through the console instead). The
/// first signal only asks the loop to stop; a second one exits the process
/// at once with 128 + signal.
void InstallStopHandlers();
/// The signal that asked the run to stop, 0 when none did.
int StopSignal() noexcept;
/// Asks the run to stop as `signal` would (SIGPIPE when standard output's
/// reader went away); the first request is the one kept.
void RequestStop(int signal) noexcept;
/// What stopped the run, for its last line: "Ctrl-C", "SIGTERM", ...
std::string StopReason();
/// A file that a second signal, exiting at once, removes: a partial file no
/// one should take for a whole one. Empty for none. Not thread-safe; set it
/// from the main thread only.
void RemoveOnImmediateExit(const std::string& path);

}  // namespace Orvo::Tool
