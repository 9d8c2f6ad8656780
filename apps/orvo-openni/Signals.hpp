// Ctrl-C and SIGTERM end the run cleanly; a second Ctrl-C ends it at once.
#pragma once

namespace Orvo::Tool {

/// Installs the handlers of SIGINT and SIGTERM. The first signal only asks the
/// loop to stop; a second one exits the process at once with 128 + signal.
void InstallStopHandlers();
/// The signal that asked the run to stop, 0 when none did.
int StopSignal() noexcept;

}  // namespace Orvo::Tool
