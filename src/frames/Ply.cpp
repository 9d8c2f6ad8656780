// A point cloud as a binary little-endian PLY file, the form that common
// point-cloud viewers read.

#include <array>
#include <bit>
#include <filesystem>
#include <system_error>
#include <string>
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

/// A link to a file is written through, as opening it would: its target is
/// replaced and the link stays.
std::string WrittenThrough(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
        const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
        if (!error) {
            return target.string();
        }
    }
    return path;
}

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

    // Written whole beside it, then renamed over it: a failure leaves what was there.
    detail::FileBeside file(WrittenThrough(name), kWriting);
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
    file.Commit(detail::FileBeside::Replace::Existing);
}

}  // namespace Orvo::OpenNI
