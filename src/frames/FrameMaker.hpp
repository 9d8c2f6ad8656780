// Frame views made from filled framework metadata records. Inline: a view is
// made on every Frame() call, and with the parts filled in one place the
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

/// Writes the map description a framework record points at; all zero without one.
inline void Describe(MapDescription& description, const XnMapMetaData* map) noexcept {
    if (map == nullptr) [[unlikely]] {
        description = {};
        return;
    }
    description.Width = map->Res.X;
    description.Height = map->Res.Y;
    description.XOffset = map->Offset.X;
    description.YOffset = map->Offset.Y;
    description.FullWidth = map->FullRes.X;
    description.FullHeight = map->FullRes.Y;
    description.FramesPerSecond = map->nFPS;
    description.Format = static_cast<PixelFormat>(map->PixelFormat);
    const XnOutputMetaData* output = map->pOutput;
    description.FrameId = output != nullptr ? output->nFrameID : 0;
    description.Timestamp = output != nullptr ? output->nTimestamp : 0;
    description.DataSize = output != nullptr ? output->nDataSize : 0;
}

/// Refuses a frame whose data is shorter than its resolution needs.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowShort(const MapDescription& description, std::size_t needed);

struct FrameMaker {
    /// The source of views of `node`, whose handle Live() gave.
    static FrameSource SourceOf(const Node& node, XnNodeHandle handle) noexcept {
        return {handle, Access::State(Access::ContextOf(node)).Serial()};
    }

    static DepthFrame Depth(const XnDepthMetaData& record, const FrameSource& source) {
        DepthFrame frame{Unfilled{}};
        Fill(frame.parts, record.pMap, record.pData, sizeof(XnDepthPixel), source);
        frame.parts.maxDepth = record.nZRes == 0 ? 0 : static_cast<std::uint16_t>(record.nZRes - 1);
        return frame;
    }

    static LabelFrame Labels(const XnSceneMetaData& record, const FrameSource& source) {
        LabelFrame frame{Unfilled{}};
        Fill(frame.parts, record.pMap, record.pData, sizeof(XnLabel), source);
        return frame;
    }

    static ImageFrame Image(const XnImageMetaData& record, const FrameSource& source) {
        const PixelFormat format =
            record.pMap != nullptr ? static_cast<PixelFormat>(record.pMap->PixelFormat) : PixelFormat{};
        ImageFrame frame{Unfilled{}};
        Fill(frame.parts, record.pMap, record.pData, BytesPerPixel(format), source);
        return frame;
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

    /// Fills the parts of a view over `data` in place. A frame whose data is
    /// shorter than its resolution needs is refused: a view of it would read
    /// past the buffer.
    static void Fill(FrameParts& parts, const XnMapMetaData* map, const void* data, std::size_t bytesPerPixel,
                     const FrameSource& source) {
        Describe(parts.description, map);
        parts.source = source;
        parts.maxDepth = 0;
        if (data == nullptr) [[unlikely]] {
            // No frame yet: an empty view that still describes the map.
            parts.data = nullptr;
            parts.bytes = 0;
            parts.columns = 0;
            parts.rows = 0;
            return;
        }
        const MapDescription& description = parts.description;
        const std::size_t needed = std::size_t{description.Width} * description.Height * bytesPerPixel;
        if (description.DataSize < needed) [[unlikely]] {
            ThrowShort(description, needed);
        }
        parts.data = data;
        parts.columns = description.Width;
        parts.rows = description.Height;
        parts.bytes = bytesPerPixel == 0 ? description.DataSize : needed;
    }
};

}  // namespace Orvo::OpenNI::detail
