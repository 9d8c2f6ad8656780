/*
 * Gives each virtual-sensor node its link to the Sensor shared by its context and answers the
 * common properties from that shared scene. A setting made through any node therefore changes what
 * every node of the context sees. Generator adds generating and mirror flags kept in atomics,
 * firing their state handlers only when a flag actually flips. MapGenerator lists the camera modes
 * but refuses to set one, leaving real mode changes to subclasses. Recorder listeners are
 * registered under the node's name and removed by that name on stop or destruction.
 */
#include "Node.hpp"

#include <XnPropNames.h>

#include <cstring>

namespace Orvo::VirtualSensor {

// A function-local static, built once on first use; the order matters because the first entry,
// 640x480 at 30 fps, is the default.
const std::vector<XnMapOutputMode>& CameraModes() {
    static const std::vector<XnMapOutputMode> modes{{640, 480, 30}, {320, 240, 30}, {640, 480, 60}, {320, 240, 60}};
    return modes;
}

// All three fields must match, so 640x480 at 30 and 640x480 at 60 count as different modes.
bool operator==(const XnMapOutputMode& a, const XnMapOutputMode& b) {
    return a.nXRes == b.nXRes && a.nYRes == b.nYRes && a.nFPS == b.nFPS;
}

// The null buffer is checked before the size, so a null buffer reports a null pointer even when
// the text would not fit.
XnStatus CopyString(std::string_view text, XnChar* buffer, XnUInt32 size) {
    if (buffer == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    // Uses >= because the terminator needs one byte: with size 8, text of up to 7 characters fits,
    // 8 overflows and the buffer is left untouched; size 0 overflows even for empty text.
    if (text.size() >= size) {
        return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return XN_STATUS_OK;
}

// ForContext can throw ScenarioError when the context's first sensor cannot read its scenario;
// that throw leaves this constructor.
Node::Node(XnContext* context, std::string name)
    : context(context), name(std::move(name)), sensor(Sensor::ForContext(context)) {}

// The Sensor can outlive this node while other nodes hold it, so listeners under this name are
// dropped here to stop it calling this node's recorder.
Node::~Node() {
    sensor->RemoveListeners(name);
}

// The base claims no capability; Generator and SourceNode OR their own on top of this.
bool Node::IsCapabilitySupported(std::string_view) const {
    return false;
}

// Null is refused here because Sensor::Tell dereferences the table; AddListener also reports the
// current settings at once.
XnStatus Node::InitNotifications(XnNodeNotifications* notifications, void* cookie) {
    if (notifications == nullptr) {
        return XN_STATUS_NULL_INPUT_PTR;
    }
    sensor->AddListener(name, notifications, cookie);
    return XN_STATUS_OK;
}

void Node::StopNotifications() {
    sensor->RemoveListeners(name);
}

// Seed is changed by read-modify-write of the whole settings; SetScene rebuilds the timeline only
// if they differ. The two read-only properties answer invalid operation rather than no such
// property.
XnStatus Node::SetIntProperty(std::string_view property, XnUInt64 value) {
    if (property == Property::kSeed) {
        SceneSettings scene = sensor->Scene();
        scene.seed = value;
        sensor->SetScene(scene);
        return XN_STATUS_OK;
    }
    if (property == Property::kLoopDuration || property == Property::kScenarioError) {
        return XN_STATUS_INVALID_OPERATION;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus Node::SetRealProperty(std::string_view, XnDouble) {
    return XN_STATUS_NO_SUCH_PROPERTY;
}

// A refused scenario leaves the scene as it was, with the reason kept by the sensor. An unknown
// realism name changes nothing. Pacing goes to the sensor and is not part of the scene settings
// told to recorders.
XnStatus Node::SetStringProperty(std::string_view property, std::string_view value) {
    if (property == Property::kScenario) {
        SceneSettings scene = sensor->Scene();
        scene.scenario = value;
        try {
            sensor->SetScene(scene);
        } catch (const ScenarioError&) {
            return XN_STATUS_BAD_PARAM;  // the reason is in the ScenarioError property
        }
        return XN_STATUS_OK;
    }
    if (property == Property::kRealism) {
        const auto realism = RealismFromName(value);
        if (!realism) {
            return XN_STATUS_BAD_PARAM;
        }
        SceneSettings scene = sensor->Scene();
        scene.realism = *realism;
        sensor->SetScene(scene);
        return XN_STATUS_OK;
    }
    if (property == Property::kPacing) {
        const auto pacing = PacingFromName(value);
        if (!pacing) {
            return XN_STATUS_BAD_PARAM;
        }
        sensor->SetPacing(*pacing);
        return XN_STATUS_OK;
    }
    if (property == Property::kScenarioText) {
        return XN_STATUS_INVALID_OPERATION;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus Node::SetGeneralProperty(std::string_view, XnUInt32, const void*) {
    return XN_STATUS_NO_SUCH_PROPERTY;
}

// LoopDuration comes from the current timeline, so it follows any scenario or seed change.
XnStatus Node::GetIntProperty(std::string_view property, XnUInt64& value) const {
    if (property == Property::kSeed) {
        value = sensor->Scene().seed;
        return XN_STATUS_OK;
    }
    if (property == Property::kLoopDuration) {
        value = sensor->CurrentTimeline()->LoopDuration();
        return XN_STATUS_OK;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus Node::GetRealProperty(std::string_view, XnDouble&) const {
    return XN_STATUS_NO_SUCH_PROPERTY;
}

// Each string goes through CopyString, so a buffer too small for the value returns overflow rather
// than truncating.
XnStatus Node::GetStringProperty(std::string_view property, XnChar* buffer, XnUInt32 size) const {
    if (property == Property::kScenario) {
        return CopyString(sensor->Scene().scenario, buffer, size);
    }
    if (property == Property::kPacing) {
        return CopyString(NameOf(sensor->CurrentPacing()), buffer, size);
    }
    if (property == Property::kRealism) {
        return CopyString(NameOf(sensor->Scene().realism), buffer, size);
    }
    if (property == Property::kScenarioError) {
        return CopyString(sensor->ScenarioError(), buffer, size);
    }
    if (property == Property::kScenarioText) {
        return CopyString(sensor->CurrentTimeline()->Script().text, buffer, size);
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
}

XnStatus Node::GetGeneralProperty(std::string_view, XnUInt32, void*) const {
    return XN_STATUS_NO_SUCH_PROPERTY;
}

// exchange returns the old value, so the handler fires only on a false-to-true change; a second
// start just returns OK.
XnStatus Generator::StartGenerating() {
    if (!generating.exchange(true)) {
        generationRunning.Fire();
    }
    return XN_STATUS_OK;
}

void Generator::StopGenerating() {
    if (generating.exchange(false)) {
        generationRunning.Fire();
    }
}

// Mirror counts only when the subclass's SupportsMirror says so.
bool Generator::IsCapabilitySupported(std::string_view capability) const {
    return (capability == XN_CAPABILITY_MIRROR && SupportsMirror()) || Node::IsCapabilitySupported(capability);
}

XnStatus Generator::SetMirror(bool on) {
    if (!SupportsMirror()) {
        return XN_STATUS_NOT_IMPLEMENTED;
    }
    // The new value is stored even when equal; mirrorChange fires only when it differs from the
    // old one.
    if (mirror.exchange(on) != on) {
        mirrorChange.Fire();
    }
    return XN_STATUS_OK;
}

std::vector<XnMapOutputMode> MapGenerator::SupportedModes() const {
    return CameraModes();
}

// Every mode is refused here; SourceNode accepts its supported modes and SceneNode only the depth
// node's.
XnStatus MapGenerator::SetMode(const XnMapOutputMode&) {
    return XN_STATUS_NOT_IMPLEMENTED;
}

}  // namespace Orvo::VirtualSensor
