#include <XnCodecIDs.h>
#include <XnOpenNI.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Access.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "nodes/Lookup.hpp"
#include "recording/Files.hpp"

namespace Orvo::OpenNI {

static_assert(static_cast<XnCodecID>(Codec::Default) == XN_CODEC_NULL);
static_assert(static_cast<XnCodecID>(Codec::Uncompressed) == XN_CODEC_UNCOMPRESSED);
static_assert(static_cast<XnCodecID>(Codec::Depth16Z) == XN_CODEC_16Z);
static_assert(static_cast<XnCodecID>(Codec::Depth16ZEmbeddedTables) == XN_CODEC_16Z_EMB_TABLES);
static_assert(static_cast<XnCodecID>(Codec::Jpeg) == XN_CODEC_JPEG);

namespace {

constexpr const char* kRecording = "cannot record to";

XnNodeHandle MakeRecorder(const std::shared_ptr<Context>& context, const std::string& fileName) {
    detail::RequireLive(context);
    detail::CheckFileName(fileName);
    if (!detail::HasRecordingExtension(fileName)) {
        throw std::invalid_argument("the framework plays back only files whose name ends in .oni");
    }
    if (const std::string why = detail::WhyNotWritable(fileName); !why.empty()) {
        detail::ThrowAboutFile(kRecording, fileName, why);
    }
    XnNodeHandle recorder = detail::CreateNodeWith(
        context, [](XnContext* live, XnNodeHandle* node) { return xnCreateRecorder(live, "oni", node); });
    try {
        detail::Check(xnSetRecorderDestination(recorder, XN_RECORD_MEDIUM_FILE, fileName.c_str()));
    } catch (const std::runtime_error& error) {
        // Made here and owned by nobody yet: released, so nothing is left open.
        xnProductionNodeRelease(recorder);
        detail::ThrowAboutFile(kRecording, fileName, error);
    }
    return recorder;
}

/// Whether the framework's .oni recorder can record a node of `type` with `codec`.
/// It refuses some mismatches only after writing part of the node's
/// description, which leaves a file that crashes its player: they are
/// refused here before it sees them.
const char* WhyCodecDoesNotFit(XnProductionNodeType type, Codec codec) {
    switch (type) {
        case XN_NODE_TYPE_DEPTH:
        case XN_NODE_TYPE_IMAGE:
        case XN_NODE_TYPE_IR:
        case XN_NODE_TYPE_AUDIO:
            break;
        default:
            return "the framework records depth, image, IR and audio nodes only";
    }
    switch (codec) {
        case Codec::Default:
        case Codec::Uncompressed:
            return nullptr;
        case Codec::Depth16Z:
        case Codec::Depth16ZEmbeddedTables:
            if (type != XN_NODE_TYPE_DEPTH) {
                return "the 16-bit Z codecs are for depth nodes";
            }
            // Measured on the virtual sensor: with tables, 13 of 150 frames
            // played back with other values in their last pixels. A recording
            // that silently changes depth is worse than one a little larger.
            return codec == Codec::Depth16Z
                       ? nullptr
                       : "the framework's 16-bit Z codec with tables changes the last pixels of some frames; "
                         "Codec::Depth16Z compresses without loss";
        case Codec::Jpeg:
            return type == XN_NODE_TYPE_IMAGE ? nullptr : "JPEG is for image nodes";
    }
    return "unknown codec";
}

XnProductionNodeType TypeOf(XnNodeHandle node) {
    XnNodeInfo* info = xnGetNodeInfo(node);
    const XnProductionNodeDescription* description = info != nullptr ? xnNodeInfoGetDescription(info) : nullptr;
    return description != nullptr ? description->Type : XN_NODE_TYPE_INVALID;
}

}  // namespace

Recorder::Recorder(const std::shared_ptr<Context>& context, const std::string& fileName)
    : Node(context, MakeRecorder(context, fileName)), fileName(fileName) {}

Recorder::~Recorder() {
    Dispose();
}

Recorder::Recorder(Recorder&& other) noexcept
    : Node(std::move(other)),
      fileName(std::move(other.fileName)),
      added(std::move(other.added)),
      damage(std::move(other.damage)) {
    detail::Access::Handle(other) = nullptr;
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        Dispose();
        fileName = std::move(other.fileName);
        added = std::move(other.added);
        damage = std::move(other.damage);
        XnNodeHandle& taken = detail::Access::Handle(other);
        Node::operator=(std::move(other));
        taken = nullptr;
    }
    return *this;
}

void Recorder::Dispose() noexcept {
    XnNodeHandle& recorder = detail::Access::Handle(*this);
    if (recorder == nullptr) {
        return;
    }
    // The context's shutdown already destroyed the recorder and closed the file.
    if (detail::Access::FrameworkHolds(*this)) {
        xnProductionNodeRelease(recorder);
    }
    recorder = nullptr;
    added.clear();
}

bool Recorder::IsDisposed() const noexcept {
    return detail::Access::Handle(const_cast<Recorder&>(*this)) == nullptr;
}

XnNodeHandle Recorder::Live() const {
    return detail::Access::Live(*this, "Recorder");
}

void Recorder::AddNodeToRecording(const Generator& node, Codec codec) {
    XnNodeHandle recorder = Live();
    XnNodeHandle handle = detail::Access::Live(node);
    if (&detail::Access::ContextOf(node) != &detail::Access::ContextOf(*this)) {
        throw std::invalid_argument("the node belongs to another context");
    }
    if (std::find(added.begin(), added.end(), handle) != added.end()) {
        throw std::invalid_argument("the node is already added to the recording");
    }
    const XnProductionNodeType type = TypeOf(handle);
    if (const char* why = WhyCodecDoesNotFit(type, codec)) {
        throw std::invalid_argument(why);
    }
    // The framework's own choice for depth is the lossy codec refused above.
    if (codec == Codec::Default && type == XN_NODE_TYPE_DEPTH) {
        codec = Codec::Depth16Z;
    }
    if (!damage.empty()) {
        detail::ThrowAboutFile(kRecording, fileName, damage);
    }
    added.reserve(added.size() + 1);
    try {
        detail::Check(xnAddNodeToRecording(recorder, handle, static_cast<XnCodecID>(codec)));
    } catch (const std::runtime_error& error) {
        damage = std::string(error.what()) +
                 " (adding a node failed half-way; the recording may not play back: dispose the recorder and record "
                 "again)";
        detail::ThrowAboutFile(kRecording, fileName, damage);
    }
    added.push_back(handle);
}

void Recorder::RemoveNodeFromRecording(const Generator& node) {
    XnNodeHandle recorder = Live();
    XnNodeHandle handle = detail::Access::Live(node);
    const auto at = std::find(added.begin(), added.end(), handle);
    if (at == added.end()) {
        throw std::invalid_argument("the node is not added to the recording");
    }
    try {
        detail::Check(xnRemoveNodeFromRecording(recorder, handle));
    } catch (const std::runtime_error& error) {
        detail::ThrowAboutFile(kRecording, fileName, error);
    }
    added.erase(at);
}

void Recorder::Record() {
    XnNodeHandle recorder = Live();
    if (!damage.empty()) {
        detail::ThrowAboutFile(kRecording, fileName, damage);
    }
    try {
        detail::Check(xnRecord(recorder));
    } catch (const std::runtime_error& error) {
        detail::ThrowAboutFile(kRecording, fileName, error);
    }
}

}  // namespace Orvo::OpenNI
