// Frame views made from filled framework metadata records.
#pragma once

#include <XnTypes.h>

#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Nodes.hpp"

namespace Orvo::OpenNI::detail {

/// Writes the map description a framework record points at; all zero without one.
void Describe(MapDescription& description, const XnMapMetaData* map) noexcept;

struct FrameMaker {
    /// The source of views of `node`, whose handle Live() gave.
    static FrameSource SourceOf(const Node& node, XnNodeHandle handle) noexcept;

    static DepthFrame Depth(const XnDepthMetaData& record, const FrameSource& source);
    static LabelFrame Labels(const XnSceneMetaData& record, const FrameSource& source);
    static ImageFrame Image(const XnImageMetaData& record, const FrameSource& source);
};

}  // namespace Orvo::OpenNI::detail
