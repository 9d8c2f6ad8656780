/*
 * Wraps a scene-analyzer node created through the context. It reads the detected floor plane, the
 * scene metadata record and the per-pixel label map from the live node.
 */
#include <XnOpenNI.h>

#include "Access.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "nodes/Lookup.hpp"
#include "nodes/MetaData.hpp"

namespace Orvo::OpenNI {

SceneAnalyzer::SceneAnalyzer(const std::shared_ptr<Context>& context, ErrorCollection* errors)
    : Node(context, detail::CreateNode(xnCreateSceneAnalyzer, context, errors)) {}

std::optional<PositionNormal> SceneAnalyzer::Floor() const {
    PositionNormal floor;
    // Any failing status gives an empty optional rather than an exception. The cast relies on
    // PositionNormal having the framework plane's layout.
    if (xnGetFloor(detail::Access::Live(*this), reinterpret_cast<XnPlane3D*>(&floor)) != XN_STATUS_OK) {
        return std::nullopt;
    }
    return floor;
}

SceneMetaData SceneAnalyzer::MetaData() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnSceneMetaData* record = detail::RecordFor(*this, node, metaData);
    xnGetSceneMetaData(node, record);
    return detail::ToRecord(*record);
}

const std::uint16_t* SceneAnalyzer::LabelMap() const {
    return xnGetLabelMap(detail::Access::Live(*this));
}

}  // namespace Orvo::OpenNI
