#include "context/LicensesFile.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

std::filesystem::path RegistryFolder() {
    const char* root = std::getenv("OPEN_NI_INSTALL_PATH");
    if (root == nullptr || *root == '\0') {
        return "/var/lib/ni";
    }
    // As the framework does: the variable and the rest joined as text.
    return std::string(root) + "/var/lib/ni";
}

void CompleteLicensesFile() noexcept {
    try {
        const std::filesystem::path folder = RegistryFolder();
        const std::filesystem::path licenses = folder / "licenses.xml";
        std::error_code error;
        if (std::filesystem::symlink_status(licenses, error).type() != std::filesystem::file_type::not_found ||
            !std::filesystem::exists(folder / "modules.xml", error)) {
            return;  // there already, or no registry to complete
        }
        // The very bytes the framework writes.
        constexpr std::string_view empty = "<Licenses />\n";
        FileBeside file(licenses.string(), "cannot write");
        file.Write(empty.data(), empty.size());
        file.Commit(FileBeside::Replace::Nothing);
    } catch (const std::exception&) {
        // Made by another process meanwhile, or a registry not ours to
        // write: the framework reads or writes it as it always did.
    }
}

}  // namespace Orvo::OpenNI::detail
