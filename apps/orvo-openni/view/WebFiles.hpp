// The page's files, embedded in the tool when it is built (EmbedWebFiles.cmake):
// the viewer serves these and cannot serve anything else.
#pragma once

#include <span>
#include <string_view>

namespace Orvo::Tool::Web {

struct WebFile {
    /// The request path that serves it, "/viewer.js".
    std::string_view Path;
    std::string_view ContentType;
    std::string_view Body;
};

/// Every embedded file.
std::span<const WebFile> WebFiles() noexcept;

/// The file that request target `target` names, query ignored ("/" is
/// index.html); null for any other target. Paths are compared as they are,
/// never decoded or resolved, so "/../x" or "/%2e%2e/x" name nothing.
const WebFile* FindWebFile(std::string_view target) noexcept;

}  // namespace Orvo::Tool::Web
