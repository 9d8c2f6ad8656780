// The licenses file of the framework's module registry.
//
// The framework's first initialisation in a registry without licenses.xml
// creates that file empty and only then writes it: another process
// initialising at that moment reads the empty file and fails with "The file is
// corrupted!". Several processes start at once wherever work is spread over
// processes (export workers, batch jobs on a fresh machine).
#pragma once

#include <filesystem>

namespace Orvo::OpenNI::detail {

/// The folder of the module registry the framework reads:
/// `$OPEN_NI_INSTALL_PATH/var/lib/ni`, or `/var/lib/ni` when that is unset or
/// empty.
[[nodiscard]] std::filesystem::path RegistryFolder();

/// Before a framework initialisation: when the registry the framework reads
/// (`$OPEN_NI_INSTALL_PATH/var/lib/ni/`, or `/var/lib/ni/` when that is unset
/// or empty) lists modules but has no licenses.xml, puts the framework's own
/// empty list there whole: written beside it, synced, and renamed in without
/// replacing any entry made meanwhile. Best effort: where the registry cannot
/// be written, the framework does as it always did.
void CompleteLicensesFile() noexcept;

}  // namespace Orvo::OpenNI::detail
