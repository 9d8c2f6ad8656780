// Checks on the file names that the recorder and the player hand the framework.
#pragma once

#include <exception>
#include <string>

namespace Orvo::OpenNI::detail {

/// Refuses (std::invalid_argument) a name the framework would misread: an
/// empty one, or one with a NUL character, which the framework would cut.
void CheckFileName(const std::string& fileName);

/// True when `fileName` ends in ".oni", in any case, as the framework's
/// player wants it.
[[nodiscard]] bool HasRecordingExtension(const std::string& fileName);

/// Why the framework cannot be given `fileName` to write a recording to, or
/// empty when it can: an existing entry that is not a regular file (a FIFO
/// would block the framework, a folder makes it fail obscurely).
[[nodiscard]] std::string WhyNotWritable(const std::string& fileName);

/// Why the framework cannot be given `fileName` to play, or empty when it
/// can: a missing file, or one that is not a regular file.
[[nodiscard]] std::string WhyNotReadable(const std::string& fileName);

/// Throws std::runtime_error "<doing> '<fileName>': <why>".
[[noreturn]] void ThrowAboutFile(const char* doing, const std::string& fileName, const std::string& why);

/// Throws std::runtime_error "<doing> '<fileName>': " and the message of
/// `error` (a status error, say).
[[noreturn]] void ThrowAboutFile(const char* doing, const std::string& fileName, const std::exception& error);

}  // namespace Orvo::OpenNI::detail
