/*
 * Implements the tool's output on POSIX: the terminal console, the locked output folder and the
 * files it writes. Files are never written under their final name: MakeFileBeside creates a fresh
 * hidden name beside the target with O_EXCL, the content goes there, and MoveIntoPlace renames it
 * onto the target only once complete. WriteWhole and StreamedFile both follow that path, and
 * WriteWhole registers the hidden file with RemoveOnImmediateExit while it is written. Console
 * keeps two flags across calls, whether a status line is on screen and whether standard output has
 * gone, and every write checks them.
 */
#include "Output.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Signals.hpp"

namespace Orvo::Tool {

namespace {

/// Colours and rewritten lines need a terminal that understands them.
bool LiveTerminal() {
    const char* term = std::getenv("TERM");
    // An unset TERM still counts as live when standard output is a terminal.
    return isatty(STDOUT_FILENO) != 0 && (term == nullptr || std::string_view(term) != "dumb");
}

}  // namespace

Console::Console() : live(LiveTerminal()) {}

void Console::Line(const std::string& text) {
    if (gone) {
        return;
    }
    if (statusShown) {
        // "\r" returns to the line's start and "\033[K" erases it, so the event line takes the
        // status line's place; the status comes back only with the next Status call.
        std::cout << "\r\033[K";
        statusShown = false;
    }
    std::cout << text << '\n';
    Flush();
}

void Console::Status(const std::string& text) {
    if (!live || gone) {
        return;
    }
    // No newline is written, so the next Status or Line overwrites this text in place.
    std::cout << "\r\033[K" << text;
    Flush();
    statusShown = true;
}

void Console::EndStatus() {
    if (statusShown && !gone) {
        // The newline is written only when a status line is showing; otherwise nothing is printed.
        std::cout << '\n';
        Flush();
    }
    statusShown = false;
}

void Console::Flush() {
    // Cleared first, so an EPIPE seen below comes from this flush and not from an earlier call.
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        // Nothing more can be shown; a reader that went away (`| head -1`)
        // ends the run as Ctrl-C would, its files still written.
        if (errno == EPIPE) {
            RequestStop(SIGPIPE);
        }
        // Once set it stays set: every later Line, Status and EndStatus writes nothing.
        gone = true;
    }
}

namespace {

[[noreturn]] void ThrowAboutFolder(const std::string& what, const std::filesystem::path& folder, int error) {
    throw std::runtime_error(what + " " + folder.string() + ": " + std::strerror(error));
}

}  // namespace

OutputFolder::OutputFolder(std::filesystem::path given, Lock lock) : folder(std::move(given)) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("cannot make the output folder " + folder.string() + ": " + error.message());
    }
    // O_DIRECTORY makes the open fail with ENOTDIR when the path names something other than a
    // folder.
    descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOTDIR) {
            throw std::runtime_error("the output folder " + folder.string() + " is not a folder");
        }
        ThrowAboutFolder("cannot open the output folder", folder, errno);
    }
    // LOCK_NB refuses at once instead of waiting; EWOULDBLOCK means another process holds a lock
    // that conflicts with the one asked for.
    if (flock(descriptor, (lock == Lock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int reason = errno;
        // Closed before throwing: a constructor that throws never runs the destructor.
        close(descriptor);
        if (reason == EWOULDBLOCK) {
            throw std::runtime_error("the output folder " + folder.string() +
                                     " is in use by another orvo-openni run; give another --out");
        }
        ThrowAboutFolder("cannot lock the output folder", folder, reason);
    }
    // Writing a file is the only test that holds for every user, root
    // included; under a new name of its own, so nothing in the folder is touched.
    try {
        // The test file is made under a new name and removed at once.
        std::filesystem::remove(MakeFileBeside(folder / "orvo-openni-write-test", ""));
    } catch (const std::exception&) {
        // Same reason as above: the descriptor would otherwise stay open and locked.
        close(descriptor);
        throw;
    }
}

OutputFolder::~OutputFolder() {
    close(descriptor);
}

void OutputFolder::WriteWhole(const std::string& name,
                              const std::function<void(const std::filesystem::path&)>& write) const {
    const std::filesystem::path target = folder / name;
    // The hidden name keeps the target's extension, e.g. "joints.csv" gives
    // ".joints.csv.Ab3xYz.csv".
    const std::filesystem::path written = MakeFileBeside(target, target.extension().string());
    // While `write` runs, an immediate exit removes the half-written file; an empty name clears
    // that again.
    RemoveOnImmediateExit(written.string());
    const auto discard = [&written] {
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
        RemoveOnImmediateExit({});
    };
    try {
        write(written);
    } catch (const std::exception& e) {
        discard();
        // The message names the new file; say which one it was to become.
        throw std::runtime_error("cannot write " + target.string() + ": " + e.what());
    }
    try {
        // Replacing: an existing target is swapped for the complete file.
        MoveIntoPlace(written, target, true);
    } catch (...) {
        discard();
        throw;
    }
    RemoveOnImmediateExit({});
}

std::filesystem::path MakeFileBeside(const std::filesystem::path& target, const std::string& suffix) {
    // A target with no folder part is made in the current folder.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + a temporary string.
    std::string hidden(".");
    hidden.append(target.filename().string()).append(".");
    const std::string prefix = (folder / hidden).string();
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Seeded once: the export makes a few files per frame, and O_EXCL below
    // settles any clash.
    thread_local std::mt19937 seed{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    // Not mkstemp: its file is private (0600), where a recording or picture
    // should get the permissions the umask gives any new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += letters[pick(seed)];
        }
        name += suffix;
        // O_EXCL fails on any existing name, a link included, so nothing already in the folder is
        // opened; 0666 is narrowed by the umask.
        const int file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file >= 0) {
            close(file);
            return name;
        }
        // Any error other than a name clash, such as no permission or no folder, ends the attempts
        // at once.
        if (errno != EEXIST) {
            ThrowAboutFolder("cannot write in", folder, errno);
        }
    }
    // After 100 clashes in a row the error is reported as EEXIST.
    ThrowAboutFolder("cannot write in", folder, EEXIST);
}

void SyncToDisk(const std::filesystem::path& file, Sync what) {
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // fsync waits for this file alone; syncfs waits for everything written to the file's file
    // system.
    const bool synced = descriptor >= 0 && (what == Sync::File ? fsync(descriptor) : syncfs(descriptor)) == 0;
    // errno is saved before close, which may change it; when the open failed, it holds the open's
    // error.
    const int reason = errno;
    if (descriptor >= 0) {
        close(descriptor);
    }
    if (!synced) {
        throw std::runtime_error("cannot bring " + file.string() + " to the disk: " + std::strerror(reason));
    }
}

void MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    bool moved = false;
    if (replace) {
        // rename replaces an existing `to` in one step, so the name never goes missing.
        moved = std::rename(from.c_str(), to.c_str()) == 0;
    } else {
        // RENAME_NOREPLACE makes the rename fail with EEXIST when `to` exists.
        moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && errno == EINVAL) {
            // A file system without the flag: a new link fails as well when the name exists.
            moved = link(from.c_str(), to.c_str()) == 0;
            if (moved) {
                // The file now has both names; removing the old one leaves only `to`.
                unlink(from.c_str());
            }
        }
    }
    if (moved) {
        return;
    }
    // errno holds the error of the last call that failed, which gives the message.
    const int reason = errno;
    if (reason == EEXIST) {
        throw std::runtime_error("cannot write " + to.string() + ": it exists (--overwrite replaces it)");
    }
    throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(reason));
}

JointsTable::JointsTable(const std::filesystem::path& path) : path(path), file(path) {
    if (!file) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    // The header is written at once, so even a run with no rows leaves a table with its columns.
    file << "frame_id,timestamp_us,user,joint,x_mm,y_mm,z_mm,confidence\n";
}

namespace {

/// Shortest round-trip decimal form, whatever the locale.
std::string Number(float value) {
    std::array<char, 32> text{};
    // Without a format, to_chars writes the shortest form that reads back to the same float, e.g.
    // 0.5f gives "0.5", and never uses a locale's decimal comma.
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

}  // namespace

void JointsTable::Add(std::uint32_t frameId, std::uint64_t timestamp, std::uint16_t user, OpenNI::SkeletonJoint joint,
                      const OpenNI::SkeletonJointPosition& position) {
    file << frameId << ',' << timestamp << ',' << user << ',' << JointName(joint) << ',' << Number(position.Position.X)
         << ',' << Number(position.Position.Y) << ',' << Number(position.Position.Z) << ','
         << Number(position.Confidence) << '\n';
}

void JointsTable::EndFrame() {
    // The stream's failure state is sticky, so a write that failed in any earlier Add is reported
    // here as well.
    file.flush();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

const char* JointName(OpenNI::SkeletonJoint joint) {
    static constexpr std::array<const char*, 25> names = {
        "None",       "Head",      "Neck",           "Torso",         "Waist",       "LeftCollar",    "LeftShoulder",
        "LeftElbow",  "LeftWrist", "LeftHand",       "LeftFingertip", "RightCollar", "RightShoulder", "RightElbow",
        "RightWrist", "RightHand", "RightFingertip", "LeftHip",       "LeftKnee",    "LeftAnkle",     "LeftFoot",
        "RightHip",   "RightKnee", "RightAnkle",     "RightFoot"};
    const auto index = static_cast<std::size_t>(joint);
    // The enum's numeric value indexes the array, so its order must follow the enum's values; a
    // value of 25 or more gives "Unknown".
    return index < names.size() ? names[index] : "Unknown";
}

StreamedFile::StreamedFile(std::filesystem::path target, const std::string& suffix)
    : target(std::move(target)), written(MakeFileBeside(this->target, suffix)), file(written, std::ios::binary) {
    if (!file) {
        throw std::runtime_error("cannot write " + written.string());
    }
}

StreamedFile::~StreamedFile() {
    // Without a finished Finish the hidden file is closed and removed, leaving the target as it
    // was.
    if (!done) {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
    }
}

void StreamedFile::Finish() {
    // Closing flushes; a failed flush leaves the stream failed, which the check below reports.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + target.string() + ": the disk may be full");
    }
    MoveIntoPlace(written, target, true);
    // Marked done only after the move succeeds: if MoveIntoPlace throws, the destructor still
    // removes the hidden file.
    done = true;
}

}  // namespace Orvo::Tool
