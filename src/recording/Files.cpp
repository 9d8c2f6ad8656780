/*
 * Provides the file helpers that the recorder and player use around framework calls.
 * FileDescriptor owns a descriptor, OpenForReading retries interrupted opens, and the name checks
 * and KindOf-based explanations turn a file's kind into the text of a refusal. AboutFile and
 * ThrowAboutFile format every file error the same way. FileBeside creates a hidden file with
 * O_EXCL in the destination's folder, and Write or WriteAt fill it. Commit fsyncs, closes and
 * renames it over the destination; until Commit succeeds, the destructor closes and unlinks the
 * hidden file.
 */
#include "recording/Files.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace Orvo::OpenNI::detail {

namespace {

/// The kind of what `fileName` names (not_found when nothing is there), or
/// why it cannot be looked at (a folder on the way that may not be searched,
/// a loop of links): then `why` holds the system's text.
struct Kind {
    std::filesystem::file_type type;
    std::string why;
};

Kind KindOf(const std::string& fileName) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(fileName, error);
    // A not_found error is a normal answer meaning nothing is there; any other lookup error
    // becomes `unknown` with the system's text.
    if (error && status.type() != std::filesystem::file_type::not_found) {
        return {std::filesystem::file_type::unknown, error.message()};
    }
    return {status.type(), {}};
}

}  // namespace

int FileDescriptor::Close() noexcept {
    // The member is reset before closing, so a second Close, or the destructor, finds -1 and
    // returns 0.
    const int closing = std::exchange(descriptor, -1);
    // Not retried on EINTR: Linux has closed the descriptor by then.
    return closing >= 0 ? ::close(closing) : 0;
}

FileDescriptor OpenForReading(const std::string& fileName, int moreFlags) {
    int opened = -1;
    do {
        // Retried while interrupted; on failure, errno is left from the last attempt.
        opened = ::open(fileName.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | moreFlags);
    } while (opened < 0 && errno == EINTR);
    return FileDescriptor(opened);
}

void CheckFileName(const std::string& fileName) {
    if (fileName.empty()) {
        throw std::invalid_argument("the file name is empty");
    }
    if (fileName.find('\0') != std::string::npos) {
        throw std::invalid_argument("the file name holds a NUL character");
    }
}

bool HasRecordingExtension(const std::string& fileName) {
    constexpr std::string_view extension = ".oni";
    if (fileName.size() < extension.size()) {
        return false;
    }
    // Compares the last four characters, lowercasing only the name's side. "clip.ONI" matches,
    // while "oni" is refused by the size check.
    return std::equal(extension.begin(), extension.end(), fileName.end() - extension.size(), fileName.end(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

std::string WhyNotWritable(const std::string& fileName) {
    const Kind kind = KindOf(fileName);
    if (!kind.why.empty()) {
        return kind.why;
    }
    switch (kind.type) {
        case std::filesystem::file_type::regular:
        // A missing destination counts as writable because the recorder will create it.
        case std::filesystem::file_type::not_found:
            return {};
        case std::filesystem::file_type::directory:
            return "it is a folder";
        default:
            return "it is not a regular file";
    }
}

std::string WhyNotReadable(const std::string& fileName) {
    const Kind kind = KindOf(fileName);
    if (!kind.why.empty()) {
        return kind.why;
    }
    switch (kind.type) {
        case std::filesystem::file_type::regular:
            return {};
        // For playing, unlike writing, a missing file is a refusal.
        case std::filesystem::file_type::not_found:
            return "no such file";
        case std::filesystem::file_type::directory:
            return "it is a folder";
        default:
            return "it is not a regular file";
    }
}

// Produces text such as "cannot play 'a.oni': no such file".
std::string AboutFile(const char* doing, const std::string& fileName, const std::string& why) {
    return std::string(doing) + " '" + fileName + "': " + why;
}

void ThrowAboutFile(const char* doing, const std::string& fileName, const std::string& why) {
    throw std::runtime_error(AboutFile(doing, fileName, why));
}

void ThrowAboutFile(const char* doing, const std::string& fileName, const std::exception& error) {
    ThrowAboutFile(doing, fileName, std::string(error.what()));
}

FileBeside::FileBeside(std::string destinationName, const char* doingWhat)
    : destination(std::move(destinationName)), doing(doingWhat) {
    const std::filesystem::path target(destination);
    // Appended rather than "." + ...: GCC 12 at -O3 warns falsely (-Wrestrict)
    // on a literal added to a temporary string.
    std::string hidden(".");
    // For "/tmp/out.oni" with pid 1234 and serial 0, the hidden file is
    // "/tmp/.out.oni.1234-0.part". Keeping it in the destination's folder lets the final rename
    // stay within one file system.
    hidden.append(target.filename().string()).append(".").append(std::to_string(::getpid())).append("-");
    const std::string stem = (target.parent_path() / hidden).string();
    // The serial is shared by every FileBeside in the process, and it is atomic so that concurrent
    // constructors draw distinct numbers.
    static std::atomic<unsigned> serial{0};
    // EEXIST moves on to the next serial. Any other error, or a 101st collision, throws. Clearing
    // `temporary` first keeps the destructor from unlinking a name this object never created.
    for (unsigned attempt = 0; descriptor < 0; ++attempt) {
        temporary = stem + std::to_string(serial++) + ".part";
        descriptor = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (descriptor < 0 && (errno != EEXIST || attempt == 100)) {
            // errno is saved before the string work, which could overwrite it.
            const int error = errno;
            temporary.clear();
            ThrowAboutFile(doing, destination, std::string("cannot make a file beside it: ") + std::strerror(error));
        }
    }
}

FileBeside::~FileBeside() {
    if (descriptor >= 0) {
        (void)::close(descriptor);
    }
    // A non-empty `temporary` means Commit has not completed, so the partial file is removed.
    if (!temporary.empty()) {
        (void)::unlink(temporary.c_str());
    }
}

void FileBeside::Write(const void* bytes, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // Loops over partial writes. A write of 0 bytes is reported as EIO, which also prevents an
        // endless loop.
        const ssize_t written = ::write(descriptor, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            Fail(written < 0 ? errno : EIO);
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
}

void FileBeside::WriteAt(const void* bytes, std::size_t size, std::uint64_t offset) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // pwrite leaves the file offset unchanged, so the position of later Write calls is
        // unaffected by WriteAt.
        const ssize_t written = ::pwrite(descriptor, next, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            Fail(written < 0 ? errno : EIO);
        }
        next += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
}

void FileBeside::Commit(Replace replace) {
    // The data must be on disk before the rename, so that the destination never names an
    // incomplete file.
    if (::fsync(descriptor) != 0) {
        Fail(errno);
    }
    // The member is set to -1 before close, so the destructor never closes again. Because
    // `temporary` is still set, a failure after this point still unlinks the file.
    const int closing = std::exchange(descriptor, -1);
    if (::close(closing) != 0) {
        Fail(errno);
    }
    if (replace == Replace::Existing) {
        // rename replaces an existing destination in one step.
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            Fail(errno);
        }
    } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            ThrowAboutFile(doing, destination, "it exists already, and it is never replaced");
        }
        if (errno != EINVAL && errno != ENOSYS) {
            Fail(errno);
        }
        // A file system without the no-replace rename: a hard link fails as
        // well on an existing name.
        if (::link(temporary.c_str(), destination.c_str()) != 0) {
            if (errno == EEXIST) {
                ThrowAboutFile(doing, destination, "it exists already, and it is never replaced");
            }
            Fail(errno);
        }
        (void)::unlink(temporary.c_str());
    }
    // Only a completed rename or link clears `temporary`, so the destructor then leaves the
    // destination alone.
    temporary.clear();
}

// Used for system errors, producing "<doing> '<destination>': <strerror text>".
void FileBeside::Fail(int error) const {
    ThrowAboutFile(doing, destination, std::strerror(error));
}

}  // namespace Orvo::OpenNI::detail
