/*
 * Implements the Recorder node on top of a RecorderState, which owns the framework's recorder and
 * its file. Construction validates the context, the name, the .oni ending and writability before
 * the state opens the file. Each write to the framework runs under the context's guard and follows
 * a fixed order: state->BeforeWrite refuses a recording that has ended or lacks room, the
 * framework call is made, and state->Failed turns a bad status into an exception. Moves hand the
 * handle over and null it in the source, so only one object ever disposes the state.
 */
#include <XnCodecIDs.h>
#include <XnOpenNI.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Access.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "context/ContextState.hpp"
#include "nodes/Lookup.hpp"
#include "recording/Files.hpp"
#include "recording/RecorderState.hpp"

namespace Orvo::OpenNI {

// These asserts let AddNodeToRecording cast a Codec straight to XnCodecID without a translation
// table.
static_assert(static_cast<XnCodecID>(Codec::Default) == XN_CODEC_NULL);
static_assert(static_cast<XnCodecID>(Codec::Uncompressed) == XN_CODEC_UNCOMPRESSED);
static_assert(static_cast<XnCodecID>(Codec::Depth16Z) == XN_CODEC_16Z);
static_assert(static_cast<XnCodecID>(Codec::Depth16ZEmbeddedTables) == XN_CODEC_16Z_EMB_TABLES);
static_assert(static_cast<XnCodecID>(Codec::Jpeg) == XN_CODEC_JPEG);

namespace {

// Every check comes before RecorderState::Open, so a refused name never causes a file to be
// created.
std::shared_ptr<detail::RecorderState> OpenRecorder(const std::shared_ptr<Context>& context,
                                                    const std::string& fileName) {
    detail::RequireLive(context);
    detail::CheckFileName(fileName);
    if (!detail::HasRecordingExtension(fileName)) {
        throw std::invalid_argument(detail::AboutFile(
            detail::kRecording, fileName, "its name does not end in .oni, the only recordings the framework plays back"));
    }
    if (const std::string why = detail::WhyNotWritable(fileName); !why.empty()) {
        detail::ThrowAboutFile(detail::kRecording, fileName, why);
    }
    return detail::RecorderState::Open(context, fileName);
}

/// Whether the framework's .oni recorder can record a node of `type` with `codec`.
/// It refuses some mismatches only after writing part of the node's
/// description, which leaves a file that crashes its player: they are
/// refused here before it sees them.
const char* WhyCodecDoesNotFit(XnProductionNodeType type, Codec codec) {
    // Returns null when the pair fits, otherwise the reason. The type is checked first, so an
    // unrecordable type reports that reason whatever the codec.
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
    // This is reached only for a Codec value outside the enumerators, since every case above
    // returns.
    return "unknown codec";
}

// Yields XN_NODE_TYPE_INVALID when the node has no info or description, which WhyCodecDoesNotFit
// then refuses.
XnProductionNodeType TypeOf(XnNodeHandle node) {
    XnNodeInfo* info = xnGetNodeInfo(node);
    const XnProductionNodeDescription* description = info != nullptr ? xnNodeInfoGetDescription(info) : nullptr;
    return description != nullptr ? description->Type : XN_NODE_TYPE_INVALID;
}

}  // namespace

Recorder::Recorder(const std::shared_ptr<Context>& context, const std::string& fileName)
    : Recorder(context, OpenRecorder(context, fileName)) {}

// The base takes its handle from state->Node() before the parameter is moved into the member.
Recorder::Recorder(const std::shared_ptr<Context>& context, std::shared_ptr<detail::RecorderState> state)
    : Node(context, state->Node()), state(std::move(state)) {}

Recorder::~Recorder() {
    Dispose();
}

// The source's handle is nulled so that its destructor's Dispose returns at once and cannot close
// the state now owned here.
Recorder::Recorder(Recorder&& other) noexcept : Node(std::move(other)), state(std::move(other.state)) {
    detail::Access::Handle(other) = nullptr;
}

// Disposing first closes this object's own recording before it takes over the other one's.
Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        Dispose();
        state = std::move(other.state);
        XnNodeHandle& taken = detail::Access::Handle(other);
        Node::operator=(std::move(other));
        // The handle is nulled after the base move, so that other disposes as nothing whatever the
        // base move leaves in it.
        taken = nullptr;
    }
    return *this;
}

const std::string& Recorder::FileName() const noexcept {
    // A reference must outlive the call even when state is null after a move, so an empty static
    // string is returned then.
    static const std::string none;
    return state != nullptr ? state->FileName() : none;
}

void Recorder::Dispose() noexcept {
    XnNodeHandle& recorder = detail::Access::Handle(*this);
    if (recorder == nullptr) {
        return;
    }
    // The handle is cleared before closing, so a second Dispose returns early.
    recorder = nullptr;
    // Serialised with the context's updates, which write to the file; after
    // the context's disposal its shutdown has closed the recording already.
    if (detail::Access::FrameworkHolds(*this)) {
        const detail::ContextState::Guard guard(detail::Access::State(detail::Access::ContextOf(*this)));
        state->Close();
    }
}

bool Recorder::IsDisposed() const noexcept {
    // The const_cast is needed only because Access::Handle takes a non-const reference; this
    // method only reads the handle.
    return detail::Access::Handle(const_cast<Recorder&>(*this)) == nullptr;
}

XnNodeHandle Recorder::Live() const {
    return detail::Access::Live(*this, "Recorder");
}

void Recorder::AddNodeToRecording(const Generator& node, Codec codec) {
    XnNodeHandle recorder = Live();
    XnNodeHandle handle = detail::Access::Live(node);
    // Contexts are compared by address.
    if (&detail::Access::ContextOf(node) != &detail::Access::ContextOf(*this)) {
        throw std::invalid_argument("the node belongs to another context");
    }
    const std::vector<XnNodeHandle>& added = state->Nodes();
    if (std::find(added.begin(), added.end(), handle) != added.end()) {
        throw std::invalid_argument("the node is already added to the recording");
    }
    const XnProductionNodeType type = TypeOf(handle);
    // The refusal happens before the guard is taken and before the framework writes anything.
    if (const char* why = WhyCodecDoesNotFit(type, codec)) {
        throw std::invalid_argument(why);
    }
    // The framework's own choice for depth is the lossy codec refused above.
    if (codec == Codec::Default && type == XN_NODE_TYPE_DEPTH) {
        // For example, Default with a depth node becomes Depth16Z, while Default with an image
        // node stays XN_CODEC_NULL and is left to the framework.
        codec = Codec::Depth16Z;
    }
    const detail::ContextState::Guard guard(detail::Access::State(detail::Access::ContextOf(*this)));
    // Passing the handle makes the room check add this node's frame bound and table share to what
    // the recording needs.
    state->BeforeWrite(handle);
    if (const XnStatus status = xnAddNodeToRecording(recorder, handle, static_cast<XnCodecID>(codec));
        status != XN_STATUS_OK) {
        // Failed throws on every path, so Added is reached only after a successful add.
        state->Failed(status,
                      " (adding a node failed half-way; the recording may not play back: dispose the recorder and "
                      "record again)");
    }
    state->Added(handle);
}

void Recorder::RemoveNodeFromRecording(const Generator& node) {
    XnNodeHandle recorder = Live();
    XnNodeHandle handle = detail::Access::Live(node);
    const std::vector<XnNodeHandle>& added = state->Nodes();
    if (std::find(added.begin(), added.end(), handle) == added.end()) {
        throw std::invalid_argument("the node is not added to the recording");
    }
    const detail::ContextState::Guard guard(detail::Access::State(detail::Access::ContextOf(*this)));
    state->BeforeWrite();
    if (const XnStatus status = xnRemoveNodeFromRecording(recorder, handle); status != XN_STATUS_OK) {
        state->Failed(status);
    }
    // As above, Removed runs only when the framework succeeded.
    state->Removed(handle);
}

void Recorder::Record() {
    XnNodeHandle recorder = Live();
    const detail::ContextState::Guard guard(detail::Access::State(detail::Access::ContextOf(*this)));
    // The empty check is made under the guard, so it cannot interleave with an update.
    if (state->Nodes().empty()) {
        state->BeforeWrite();  // a recording that ended says why first
        // The framework writes nothing then, and its player refuses the file.
        detail::ThrowAboutFile(detail::kRecording, state->FileName(),
                               "no node is added to the recording (AddNodeToRecording first)");
    }
    // Each call counts as one write, which makes TablesBound grow.
    state->BeforeWrite();
    if (const XnStatus status = xnRecord(recorder); status != XN_STATUS_OK) {
        state->Failed(status);
    }
}

}  // namespace Orvo::OpenNI
