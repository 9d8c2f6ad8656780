// A point cloud as a binary little-endian PLY file, the form that common
// point-cloud viewers read.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvo/OpenNI/Frames.hpp"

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

struct CloseFile {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};

[[noreturn]] void ThrowWrite(const std::filesystem::path& path, int error) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void PointCloud::WritePly(const std::filesystem::path& path) const {
    // Invalid points are left out: viewers draw NaN coordinates badly or not at all.
    const std::size_t valid = ValidCount();
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment Orvo::OpenNI point cloud, millimetres, frame " +
                         std::to_string(frameId) + "\nelement vertex " + std::to_string(valid) +
                         "\nproperty float x\nproperty float y\nproperty float z\n";
    if (hasColours) {
        header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    }
    header += "end_header\n";

    errno = 0;
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        ThrowWrite(path, errno);
    }
    const auto write = [&](const void* data, std::size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file.get()) != size) {
            ThrowWrite(path, errno != 0 ? errno : EIO);
        }
    };
    write(header.data(), header.size());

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
            write(buffer.data(), buffer.size());
            buffer.clear();
        }
    }
    write(buffer.data(), buffer.size());
    // Data the system could not put on disk shows only when the file is closed.
    std::FILE* const written = file.get();
    if (std::fflush(written) != 0 || std::ferror(written) != 0) {
        ThrowWrite(path, errno != 0 ? errno : EIO);
    }
    if (std::fclose(file.release()) != 0) {
        ThrowWrite(path, errno != 0 ? errno : EIO);
    }
}

}  // namespace Orvo::OpenNI
