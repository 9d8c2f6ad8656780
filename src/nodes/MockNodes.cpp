/*
 * Builds mock depth and image generators whose settings and frames come from the caller rather
 * than from a device. Each constructor validates the name and mode and creates a mock node through
 * the context. MakeMockNode then sets the mirror flag, the one supported output mode and the
 * current mode, and finally runs a kind-specific hook: maximum depth and field of view for depth,
 * RGB24 pixel format for images. The mode is kept in the object so that SetFrame can check each
 * frame's element count against width × height before passing the data to the framework.
 */
#include "Orvo/OpenNI/MockNodes.hpp"

#include <XnOpenNI.h>
#include <XnPropNames.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>

#include "Access.hpp"
#include "errors/Check.hpp"
#include "nodes/Lookup.hpp"

namespace Orvo::OpenNI {

namespace {

// Runs before any node exists, so refusing bad input leaves nothing to release. A name holding a
// NUL would be cut short by c_str(). A mode such as 640 × 0 at 30 fps is refused because one of
// its values is 0.
void CheckSettings(const std::string& name, const OpenNI::MapOutputMode& mode) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        throw std::invalid_argument("a node's name must be given and hold no NUL character");
    }
    if (mode.Width == 0 || mode.Height == 0 || mode.FramesPerSecond == 0) {
        throw std::invalid_argument("a node's width, height and frame rate must not be 0 (" + mode.ToString() + ")");
    }
}

// A mock node of `type` that answers what the recorder and the player ask a
// generator of its kind. Should the framework refuse a setting, the node is
// released again: a half-made node would be recorded as it is.
XnNodeHandle MakeMockNode(const std::shared_ptr<Context>& context, XnProductionNodeType type,
                          const std::string& name, const OpenNI::MapOutputMode& mode,
                          const std::function<XnStatus(XnNodeHandle)>& more) {
    // Validation comes first, so a refused setting never creates a node.
    CheckSettings(name, mode);
    XnNodeHandle node = detail::CreateNodeWith(context, [&](XnContext* live, XnNodeHandle* made) {
        return xnCreateMockNode(live, type, name.c_str(), made);
    });
    // The same structure serves as the only supported mode and as the current mode, so the mock
    // advertises exactly the mode it was built with.
    const XnMapOutputMode output{mode.Width, mode.Height, mode.FramesPerSecond};
    // The recorder asks every generator whether it mirrors; a mock answers from
    // this property, and without it (or with 0) the recorder refuses the node.
    XnStatus status = xnSetIntProperty(node, "Mirror", 1);
    if (status == XN_STATUS_OK) {
        // The count of 1 matches the single mode stored by the next property.
        status = xnSetIntProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES_COUNT, 1);
    }
    if (status == XN_STATUS_OK) {
        status = xnSetGeneralProperty(node, XN_PROP_SUPPORTED_MAP_OUTPUT_MODES, sizeof output, &output);
    }
    if (status == XN_STATUS_OK) {
        status = xnSetGeneralProperty(node, XN_PROP_MAP_OUTPUT_MODE, sizeof output, &output);
    }
    if (status == XN_STATUS_OK) {
        // The kind-specific hook runs only after every common property has been set; the first
        // failing status skips all later steps.
        status = more(node);
    }
    if (status != XN_STATUS_OK) {
        // The handle is released before the status is checked, so a failing configuration leaves
        // no node behind for the recorder to see.
        xnProductionNodeRelease(node);
        detail::Check(status);
    }
    return node;
}

// `size` counts elements, not bytes, and `perPixel` is the number of elements per pixel. The width
// is widened to std::size_t before multiplying. For a 640 × 480 mode, a depth frame needs 307200
// values and an RGB frame needs 921600 bytes.
void CheckFrame(const OpenNI::MapOutputMode& mode, std::size_t size, std::size_t perPixel) {
    if (size != std::size_t{mode.Width} * mode.Height * perPixel) {
        throw std::invalid_argument("a frame of " + std::to_string(size) + " values does not fit the node's " +
                                    std::to_string(mode.Width) + " x " + std::to_string(mode.Height) + " pixels");
    }
}

}  // namespace

// The field of view is checked inside the lambda that produces the base class's node, so an
// invalid angle throws before the mock node is created.
MockDepthGenerator::MockDepthGenerator(const std::shared_ptr<Context>& context, const std::string& name,
                                       const OpenNI::MapOutputMode& mode, const OpenNI::FieldOfView& fieldOfView,
                                       std::uint16_t maxDepth)
    : DepthGenerator(context, [&] {
          // Angles are in radians and must lie strictly inside (0, π); NaN and infinities fail
          // std::isfinite. For example, 1.0 is accepted and 3.2 is refused.
          const auto valid = [](double angle) { return std::isfinite(angle) && angle > 0 && angle < std::numbers::pi; };
          if (!valid(fieldOfView.Horizontal) || !valid(fieldOfView.Vertical)) {
              throw std::invalid_argument("a field of view must lie between 0 and pi radians (" +
                                          fieldOfView.ToString() + ")");
          }
          return MakeMockNode(context, XN_NODE_TYPE_DEPTH, name, mode, [&](XnNodeHandle node) {
              // This property supplies the node's maximum depth value, in the same units as the
              // pixels passed to SetFrame.
              XnStatus status = xnSetIntProperty(node, XN_PROP_DEVICE_MAX_DEPTH, maxDepth);
              if (status == XN_STATUS_OK) {
                  const XnFieldOfView fov{fieldOfView.Horizontal, fieldOfView.Vertical};
                  status = xnSetGeneralProperty(node, XN_PROP_FIELD_OF_VIEW, sizeof fov, &fov);
              }
              return status;
          });
      }()),
      mode(mode) {}

// The node is obtained through Live before anything else. The frame is measured in pixels for the
// check but handed over in bytes, so a 640 × 480 frame passes CheckFrame with 307200 values and
// reaches the framework as 614400 bytes.
void MockDepthGenerator::SetFrame(std::uint32_t frameId, std::uint64_t timestamp,
                                  std::span<const std::uint16_t> pixels) {
    XnNodeHandle node = detail::Access::Live(*this);
    CheckFrame(mode, pixels.size(), 1);
    // The narrowing cast stays within range because the size has already been tied to width ×
    // height.
    detail::Check(xnMockDepthSetData(node, frameId, timestamp, static_cast<XnUInt32>(pixels.size_bytes()),
                                     pixels.data()));
}

// The image mock fixes its pixel format to RGB24, which is why its SetFrame expects three bytes
// per pixel.
MockImageGenerator::MockImageGenerator(const std::shared_ptr<Context>& context, const std::string& name,
                                       const OpenNI::MapOutputMode& mode)
    : ImageGenerator(context, MakeMockNode(context, XN_NODE_TYPE_IMAGE, name, mode,
                                           [](XnNodeHandle node) {
                                               return xnSetIntProperty(node, XN_PROP_PIXEL_FORMAT,
                                                                       XN_PIXEL_FORMAT_RGB24);
                                           })),
      mode(mode) {}

void MockImageGenerator::SetFrame(std::uint32_t frameId, std::uint64_t timestamp,
                                  std::span<const std::uint8_t> rgb) {
    XnNodeHandle node = detail::Access::Live(*this);
    // Three bytes per pixel: a 320 × 240 mode needs exactly 230400 bytes.
    CheckFrame(mode, rgb.size(), 3);
    detail::Check(xnMockImageSetData(node, frameId, timestamp, static_cast<XnUInt32>(rgb.size()), rgb.data()));
}

}  // namespace Orvo::OpenNI
