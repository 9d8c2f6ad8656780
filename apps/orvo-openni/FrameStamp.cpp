// Until the frame views land, the frame id is read through the framework's map
// description, the one framework layout the tool knows about.
#include "FrameStamp.hpp"

#include <XnTypes.h>

namespace Orvo::Tool {

FrameStamp ReadFrameStamp(const OpenNI::DepthMetaData& metaData) {
    if (metaData.Map == 0) {
        return {};
    }
    const auto& map = *reinterpret_cast<const XnMapMetaData*>(metaData.Map);
    if (map.pOutput == nullptr) {
        return {};
    }
    return {map.pOutput->nFrameID, map.pOutput->nTimestamp};
}

}  // namespace Orvo::Tool
