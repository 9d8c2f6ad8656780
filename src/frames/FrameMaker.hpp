// Frame views made from filled framework metadata records. Inline: a view is
// made on every Frame() call, and with every part given in one place the
// compiler writes each of them once (a call in between made it zero the
// description first and copy the source through the stack).
#pragma once

#include <XnTypes.h>

#include <cstddef>
#include <cstdint>

#include "Access.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

namespace Orvo::OpenNI::detail {

/// The map description a framework record points at; all zero without one.
inline MapDescription Describe(const XnMapMetaData* map) noexcept {
    if (map == nullptr) [[unlikely]] {
        return {};
    }
    const XnOutputMetaData* output = map->pOutput;
    return {.Width = map->Res.X,
            .Height = map->Res.Y,
            .XOffset = map->Offset.X,
            .YOffset = map->Offset.Y,
            .FullWidth = map->FullRes.X,
            .FullHeight = map->FullRes.Y,
            .FramesPerSecond = map->nFPS,
            .Format = static_cast<PixelFormat>(map->PixelFormat),
            .FrameId = output != nullptr ? output->nFrameID : 0,
            .Timestamp = output != nullptr ? output->nTimestamp : 0,
            .DataSize = output != nullptr ? output->nDataSize : 0};
}

/// Refuses a frame whose data is shorter than its resolution needs.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowShort(const XnMapMetaData& map, std::size_t needed);

struct FrameMaker {
    /// The source of views of `node`, whose handle Live() gave.
    static FrameSource SourceOf(const Node& node, XnNodeHandle handle) noexcept {
        const ContextState& context = Access::State(Access::ContextOf(node));
        return {handle, context.Serial(), context.OpenSlot()};
    }

    static DepthFrame Depth(const XnDepthMetaData& record, const FrameSource& source) {
        const auto maxDepth = static_cast<std::uint16_t>(record.nZRes == 0 ? 0 : record.nZRes - 1);
        return DepthFrame(
            InPlace{[&] { return Parts(record.pMap, record.pData, sizeof(XnDepthPixel), source, maxDepth); }});
    }

    static LabelFrame Labels(const XnSceneMetaData& record, const FrameSource& source) {
        return LabelFrame(InPlace{[&] { return Parts(record.pMap, record.pData, sizeof(XnLabel), source, 0); }});
    }

    static ImageFrame Image(const XnImageMetaData& record, const FrameSource& source) {
        const PixelFormat format =
            record.pMap != nullptr ? static_cast<PixelFormat>(record.pMap->PixelFormat) : PixelFormat{};
        return ImageFrame(InPlace{[&] { return Parts(record.pMap, record.pData, BytesPerPixel(format), source, 0); }});
    }

private:
    /// Bytes per pixel of the formats whose size the resolution fixes; 0 for the rest.
    static std::size_t BytesPerPixel(PixelFormat format) noexcept {
        switch (format) {
            case PixelFormat::Rgb24:
                return 3;
            case PixelFormat::Yuv422:
            case PixelFormat::Grayscale16:
                return 2;
            case PixelFormat::Grayscale8:
                return 1;
            case PixelFormat::Mjpeg:
                break;
        }
        return 0;
    }

    /// The parts of a view over `data`, every member given at once. A frame
    /// whose data is shorter than its resolution needs is refused: a view of
    /// it would read past the buffer. No frame yet (null data) gives an empty
    /// view that still describes the map.
    static FrameParts Parts(const XnMapMetaData* map, const void* data, std::size_t bytesPerPixel,
                            const FrameSource& source, std::uint16_t maxDepth) {
        if (data == nullptr || map == nullptr) [[unlikely]] {
            return {data, 0, 0, 0, Describe(map), source, maxDepth};
        }
        const XnUInt32 width = map->Res.X;
        const XnUInt32 height = map->Res.Y;
        const XnUInt32 size = map->pOutput != nullptr ? map->pOutput->nDataSize : 0;
        const std::size_t needed = std::size_t{width} * height * bytesPerPixel;
        if (size < needed) [[unlikely]] {
            ThrowShort(*map, needed);
        }
        return {data, bytesPerPixel == 0 ? size : needed, width, height, Describe(map), source, maxDepth};
    }
};

}  // namespace Orvo::OpenNI::detail
