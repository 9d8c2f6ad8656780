/*
 * Maps a request target to an embedded file by exact comparison of its path, query stripped, and
 * "/" served as index.html.
 */
#include "WebFiles.hpp"

namespace Orvo::Tool::Web {

const WebFile* FindWebFile(std::string_view target) noexcept {
    // find returns npos when there is no '?', and substr then keeps the whole target, so a target
    // without a query is compared as it stands.
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/") {
        path = "/index.html";
    }
    // A linear scan that returns the first file whose path matches; null when none does.
    for (const WebFile& file : WebFiles()) {
        if (file.Path == path) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace Orvo::Tool::Web
