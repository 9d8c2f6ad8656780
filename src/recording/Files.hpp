// Checks on the file names that the recorder and the player hand the framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace Orvo::OpenNI::detail {

/// An open file descriptor, closed once: when it goes, or by Close. Moving
/// hands the descriptor on; Release hands it to the caller, who closes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) noexcept : descriptor(descriptor) {}
    ~FileDescriptor() { (void)Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            (void)Close();
            descriptor = other.Release();
        }
        return *this;
    }

    /// The descriptor, -1 for none.
    [[nodiscard]] int Get() const noexcept { return descriptor; }
    /// The descriptor, no longer closed by this object.
    [[nodiscard]] int Release() noexcept { return std::exchange(descriptor, -1); }
    /// Closes now: 0, or -1 with errno set (a failing close of a file written
    /// means lost data). Nothing to close is 0.
    int Close() noexcept;

private:
    int descriptor = -1;
};

/// `fileName` opened read-only (close-on-exec, never as a controlling
/// terminal); an object holding -1 with errno set when it cannot be.
[[nodiscard]] FileDescriptor OpenForReading(const std::string& fileName, int moreFlags = 0);

/// Refuses (std::invalid_argument) a name the framework would misread: an
/// empty one, or one with a NUL character, which the framework would cut.
void CheckFileName(const std::string& fileName);

/// True when `fileName` ends in ".oni", in any case, as the framework's
/// player wants it.
[[nodiscard]] bool HasRecordingExtension(const std::string& fileName);

/// Why the framework cannot be given `fileName` to write a recording to, or
/// empty when it can: an existing entry that is not a regular file (a FIFO
/// would block the framework, a folder makes it fail obscurely), or a name
/// that cannot be looked up (the system's text: a folder on the way that may
/// not be searched, a loop of links).
[[nodiscard]] std::string WhyNotWritable(const std::string& fileName);

/// Why the framework cannot be given `fileName` to play, or empty when it
/// can: a missing file, one that is not a regular file, or a name that
/// cannot be looked up (the system's text).
[[nodiscard]] std::string WhyNotReadable(const std::string& fileName);

/// The text "<doing> '<fileName>': <why>" of every error about a file.
[[nodiscard]] std::string AboutFile(const char* doing, const std::string& fileName, const std::string& why);

/// Throws std::runtime_error AboutFile(doing, fileName, why).
[[noreturn]] void ThrowAboutFile(const char* doing, const std::string& fileName, const std::string& why);

/// Throws std::runtime_error "<doing> '<fileName>': " and the message of
/// `error` (a status error, say).
[[noreturn]] void ThrowAboutFile(const char* doing, const std::string& fileName, const std::exception& error);

/// A new file beside `destination`, under a name of its own (made with
/// O_EXCL, so never an entry someone placed there; permissions from the
/// umask), that takes the destination's name only once it is complete and on
/// disk: the destination holds what it held or the whole new file, never
/// half of it. Removed when it goes without Commit. Failures throw
/// std::runtime_error "<doing> '<destination>': <why>".
class FileBeside {
public:
    FileBeside(std::string destination, const char* doing);
    ~FileBeside();
    FileBeside(const FileBeside&) = delete;
    FileBeside& operator=(const FileBeside&) = delete;

    [[nodiscard]] int Descriptor() const noexcept { return descriptor; }
    /// Writes all of `bytes` at the end of what was written so far.
    void Write(const void* bytes, std::size_t size);
    /// Writes all of `bytes` at `offset`.
    void WriteAt(const void* bytes, std::size_t size, std::uint64_t offset);

    enum class Replace { Existing, Nothing };
    /// Syncs, closes and renames the file to the destination. With
    /// Replace::Nothing an existing destination (also one made meanwhile) is
    /// never replaced: "it exists already".
    void Commit(Replace replace);

private:
    [[noreturn]] void Fail(int error) const;

    std::string destination;
    const char* doing;
    std::string temporary;
    int descriptor = -1;
};

}  // namespace Orvo::OpenNI::detail
