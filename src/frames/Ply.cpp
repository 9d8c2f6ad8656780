// A point cloud as a binary little-endian PLY file, the form that common
// point-cloud viewers read.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Orvo/OpenNI/Frames.hpp"
#include "recording/Files.hpp"

namespace Orvo::OpenNI {

namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

/// Appends `value` to `out` in little-endian byte order.
void PutFloat(std::vector<unsigned char>& out, float value) {
    auto bytes = std::bit_cast<std::array<unsigned char, sizeof(float)>>(value);
    if constexpr (std::endian::native == std::endian::big) {
        std::swap(bytes[0], bytes[3]);
        std::swap(bytes[1], bytes[2]);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

constexpr const char* kWriting = "cannot write";

/// A new file beside the destination, renamed over it once complete, so that
/// the destination holds either what it held or the whole new file.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& destination) : destination(Resolved(destination)), shown(destination) {
        const std::filesystem::path target(this->destination);
        const std::string stem = (target.parent_path() / ("." + target.filename().string())).string();
        static std::atomic<unsigned> serial{0};
        for (int attempt = 0; descriptor < 0; ++attempt) {
            temporary = stem + "." + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".part";
            // Made new (never an entry someone placed there), with the
            // permissions a new file gets from the umask.
            descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (descriptor < 0 && (errno != EEXIST || attempt == 100)) {
                Fail(errno);
            }
        }
    }
    ~ReplacingFile() {
        if (descriptor >= 0) {
            (void)::close(descriptor);
        }
        if (!temporary.empty()) {
            (void)::unlink(temporary.c_str());
        }
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void Write(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(descriptor, bytes, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                Fail(written < 0 ? errno : EIO);
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    /// On disk first, then under the destination's name.
    void Commit() {
        if (::fsync(descriptor) != 0) {
            Fail(errno);
        }
        const int closing = descriptor;
        descriptor = -1;
        if (::close(closing) != 0) {
            Fail(errno);
        }
        if (::rename(temporary.c_str(), destination.c_str()) != 0) {
            Fail(errno);
        }
        temporary.clear();
    }

private:
    /// A link to a file is written through, as opening it would: the link stays.
    static std::string Resolved(const std::string& path) {
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
            const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
            if (!error) {
                return target.string();
            }
        }
        return path;
    }

    [[noreturn]] void Fail(int error) const { detail::ThrowAboutFile(kWriting, shown, std::strerror(error)); }

    std::string destination;
    std::string shown;
    std::string temporary;
    int descriptor = -1;
};

}  // namespace

void PointCloud::WritePly(const std::filesystem::path& path) const {
    const std::string& name = path.native();
    // The same refusals as a recording's name: a NUL would write another
    // file, a FIFO would block for ever, a device would take the bytes.
    detail::CheckFileName(name);
    if (const std::string why = detail::WhyNotWritable(name); !why.empty()) {
        detail::ThrowAboutFile(kWriting, name, why);
    }
    // Invalid points are left out: viewers draw NaN coordinates badly or not at all.
    const std::size_t valid = ValidCount();
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment Orvo::OpenNI point cloud, millimetres, frame " +
                         std::to_string(frameId) + "\nelement vertex " + std::to_string(valid) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (hasColours) {
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    }
    header += "end_header\n";

    ReplacingFile file(name);
    file.Write(header.data(), header.size());

    constexpr std::size_t kChunk = 4096;  // points per write
    std::vector<unsigned char> buffer;
    buffer.reserve(kChunk * 15);
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3& point = points[i];
        if (!IsValid(point)) {
            continue;
        }
        PutFloat(buffer, point.X);
        PutFloat(buffer, point.Y);
        PutFloat(buffer, point.Z);
        if (hasColours) {
            buffer.push_back(colours[i].Red);
            buffer.push_back(colours[i].Green);
            buffer.push_back(colours[i].Blue);
        }
        if (buffer.size() >= kChunk * 15) {
            file.Write(buffer.data(), buffer.size());
            buffer.clear();
        }
    }
    file.Write(buffer.data(), buffer.size());
    file.Commit();
}

}  // namespace Orvo::OpenNI
