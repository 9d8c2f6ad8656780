// The tracker's nodes as C++ classes; the framework's tables call them
// (Tables.hpp) through Module.cpp.
#pragma once

#include <XnModuleInterface.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "Callbacks.hpp"
#include "Tracking.hpp"

namespace Orvo::Tracker::Nodes {

using ModuleGlue::Callbacks;
using ModuleGlue::StateHandlers;

/// A user or scene node: it stands on a depth node, through the tracking
/// of that depth node that all our nodes on it share.
class Node {
public:
    explicit Node(std::shared_ptr<Tracking> tracking) : tracking(std::move(tracking)) {}
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The tracker has no settings of its own.
    [[nodiscard]] virtual bool IsCapabilitySupported(std::string_view) const { return false; }
    XnStatus SetIntProperty(std::string_view, XnUInt64) { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus SetRealProperty(std::string_view, XnDouble) { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus SetStringProperty(std::string_view, std::string_view) { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus SetGeneralProperty(std::string_view, XnUInt32, const void*) { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus GetIntProperty(std::string_view, XnUInt64&) const { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus GetRealProperty(std::string_view, XnDouble&) const { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus GetStringProperty(std::string_view, XnChar*, XnUInt32) const { return XN_STATUS_NO_SUCH_PROPERTY; }
    XnStatus GetGeneralProperty(std::string_view, XnUInt32, void*) const { return XN_STATUS_NO_SUCH_PROPERTY; }

    XnStatus StartGenerating() {
        if (!generating.exchange(true)) {
            generationRunning.Fire();
        }
        return XN_STATUS_OK;
    }
    void StopGenerating() {
        if (generating.exchange(false)) {
            generationRunning.Fire();
        }
    }
    [[nodiscard]] bool IsGenerating() const { return generating; }
    bool IsNewDataAvailable(XnUInt64& timestamp) {
        return IsGenerating() && tracking->HasNewFrame(*Current(), timestamp);
    }
    virtual XnStatus UpdateData() = 0;
    [[nodiscard]] const void* Data() const { return Current()->labels.data(); }
    [[nodiscard]] XnUInt32 DataSize() const {
        return static_cast<XnUInt32>(Current()->labels.size() * sizeof(XnLabel));
    }
    [[nodiscard]] XnUInt64 Timestamp() const { return Current()->timestamp; }
    [[nodiscard]] XnUInt32 FrameId() const { return Current()->frameId; }
    /// The tracker's nodes have no mirror of their own: they follow the depth node's.
    static XnStatus SetMirror(bool) { return XN_STATUS_NOT_IMPLEMENTED; }
    [[nodiscard]] static bool IsMirrored() { return false; }

    StateHandlers generationRunning;
    StateHandlers newData;
    StateHandlers mirrorChange;

protected:
    /// The frame this node shows: the one it took at its last update.
    [[nodiscard]] virtual std::shared_ptr<const TrackedFrame> Current() const = 0;

    std::shared_ptr<Tracking> tracking;
    std::atomic<bool> generating{false};
};

}  // namespace Orvo::Tracker::Nodes
