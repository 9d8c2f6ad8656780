// The colour camera: RGB24 pictures of the same room.
#pragma once

#include "Source.hpp"

namespace Orvo::VirtualSensor {

// A source node that always sits at the image camera's place and asks the renderer only for
// colour.
class ImageNode : public SourceNode {
public:
    ImageNode(XnContext* context, std::string name);

    [[nodiscard]] const void* Data() const override;
    [[nodiscard]] XnUInt32 DataSize() const override;
    // Three bytes per pixel, one for each RGB24 channel, so a 640x480 frame is 921600 bytes.
    [[nodiscard]] XnUInt32 BytesPerPixel() const override { return 3; }

    [[nodiscard]] XnUInt8* ImageMap() const;
    [[nodiscard]] static bool IsPixelFormatSupported(XnPixelFormat format) { return format == XN_PIXEL_FORMAT_RGB24; }
    static XnStatus SetPixelFormat(XnPixelFormat format);
    [[nodiscard]] static XnPixelFormat PixelFormat() { return XN_PIXEL_FORMAT_RGB24; }

    StateHandlers pixelFormatChange;

protected:
    [[nodiscard]] Vec3 Position() const override { return Room::ImageCameraPosition(); }
    // The reverse of DepthNode's Wanted: colour only.
    [[nodiscard]] Picture Wanted() const override { return {false, true}; }
};

}  // namespace Orvo::VirtualSensor
