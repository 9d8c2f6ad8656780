// A temporary folder holding one of each kind of thing a configuration path
// can name, for the tests of what reaches the framework's loader.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Orvo::OpenNI::Testing {

// The constructor creates every entry in one fresh folder, and the destructor removes the folder
// with all its contents. The path accessors only join names onto the folder, so the constructor
// can call them before the entries exist. Copying is deleted so that exactly one object owns and
// deletes the folder.
class ScratchPaths {
public:
    /// `contents` goes into the regular file (and so into the unreadable one).
    explicit ScratchPaths(const std::string& contents = "<OpenNI><ProductionNodes/></OpenNI>\n") {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvo-openni-paths-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        folder = pattern;
        Write(Regular(), contents);
        Write(Unreadable(), contents);
        // Permissions are removed only after the contents are written, since a file with no
        // permissions could not be opened for writing afterwards.
        std::filesystem::permissions(Unreadable(), std::filesystem::perms::none);
        std::filesystem::create_directory(Directory());
        // mkfifo reports failure through a nonzero result, not an exception, so it is checked by
        // hand to fail the same way as the other steps.
        if (mkfifo(Fifo().c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make a FIFO");
        }
        // Each link target is a full path built from the folder, so the links resolve wherever the
        // test runs from.
        std::filesystem::create_symlink(Fifo(), LinkToFifo());
        std::filesystem::create_symlink(Regular(), LinkToRegular());
    }
    ~ScratchPaths() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    ScratchPaths(const ScratchPaths&) = delete;
    ScratchPaths& operator=(const ScratchPaths&) = delete;

    [[nodiscard]] const std::filesystem::path& Folder() const { return folder; }
    [[nodiscard]] std::filesystem::path Regular() const { return folder / "regular.xml"; }
    [[nodiscard]] std::filesystem::path Unreadable() const { return folder / "unreadable.xml"; }
    [[nodiscard]] std::filesystem::path Directory() const { return folder / "directory.xml"; }
    [[nodiscard]] std::filesystem::path Fifo() const { return folder / "fifo.xml"; }
    [[nodiscard]] std::filesystem::path LinkToFifo() const { return folder / "fifo-link.xml"; }
    [[nodiscard]] std::filesystem::path LinkToRegular() const { return folder / "regular-link.xml"; }
    // Never created, so it always names a path that does not exist.
    [[nodiscard]] std::filesystem::path Missing() const { return folder / "missing.xml"; }

    /// Root opens files whatever their permissions.
    static bool PermissionsBind() { return geteuid() != 0; }

private:
    // The stream is checked after writing, so both a failed open and a failed write throw.
    static void Write(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream out(path, std::ios::binary);
        out << contents;
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }

    std::filesystem::path folder;
};

}  // namespace Orvo::OpenNI::Testing
