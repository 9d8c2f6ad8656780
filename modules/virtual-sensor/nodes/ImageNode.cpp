/*
 * Serves the colour camera's current RGB24 frame to the framework. RGB24 is the only format, so
 * setting a format succeeds only for RGB24 and changes nothing.
 */
#include "ImageNode.hpp"

namespace Orvo::VirtualSensor {

ImageNode::ImageNode(XnContext* context, std::string name) : SourceNode(context, std::move(name)) {}

const void* ImageNode::Data() const {
    return ImageMap();
}

XnUInt32 ImageNode::DataSize() const {
    return static_cast<XnUInt32>(CurrentFrame()->rgb.size());
}

XnUInt8* ImageNode::ImageMap() const {
    // The framework's interface is not const-correct; nobody writes through it.
    return const_cast<XnUInt8*>(CurrentFrame()->rgb.data());
}

XnStatus ImageNode::SetPixelFormat(XnPixelFormat format) {
    // Any format other than RGB24 is refused with BAD_PARAM.
    return IsPixelFormatSupported(format) ? XnStatus{XN_STATUS_OK} : XnStatus{XN_STATUS_BAD_PARAM};
}

}  // namespace Orvo::VirtualSensor
