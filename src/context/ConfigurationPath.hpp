// The configuration path as the framework's XML loader gets it.
//
// The loader takes a zero-terminated 8-bit path and opens it with no check of
// its own beyond existence: a directory makes it allocate without bound and
// leak the descriptor, a FIFO blocks it for ever, and a path cut short or
// converted loosely makes it read another file. So the path is refused here
// when it cannot reach the loader exactly or names something the loader cannot
// read safely.
#pragma once

#include <string_view>

#include "context/StringToCharPtr.hpp"

namespace Orvo::OpenNI::detail {

/// The zero-terminated bytes to hand xnInitFromXmlFile for `path`.
///
/// - A null path gives a null pointer: the framework reports it.
/// - Throws std::invalid_argument, naming the problem, when the text holds a
///   NUL before its end, or, for a wide text, a character that the current
///   locale's multibyte encoding cannot represent exactly.
/// - Throws the status error "00010014: The file is corrupted!" (the
///   framework's status for an existing file its loader cannot read) when the
///   path names something that is not a regular file, or a regular file that
///   cannot be opened for reading.
/// - A path that names nothing reaches the framework, which reports it
///   ("00020004: File not found!").
///
/// The check and the framework's own open are two opens of the same path, so a
/// file swapped in between still reaches the loader; the check itself never
/// blocks and never opens anything but a regular file.
StringToCharPtr ConfigurationPath(const char* path);
StringToCharPtr ConfigurationPath(std::string_view path);
StringToCharPtr ConfigurationPath(const wchar_t* path);
StringToCharPtr ConfigurationPath(std::wstring_view path);

}  // namespace Orvo::OpenNI::detail
