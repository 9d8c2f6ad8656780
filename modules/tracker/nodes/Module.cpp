// The module's entry points: what the framework looks up when it loads us.
#include <XnContext.h>
#include <XnModuleInterface.h>
#include <XnVersion.h>

#include <cstring>
#include <iterator>
#include <string>

#include "Guarded.hpp"
#include "OnDepth.hpp"
#include "SceneNode.hpp"
#include "Tables.hpp"
#include "UserNode.hpp"

namespace Orvo::Tracker::Nodes {
namespace {

/// Our classes, for the framework's tables.
struct Glue {
    using Node = Nodes::Node;
    using Generator = Nodes::Node;
    using MapGenerator = SceneNode;
    template <class F>
    static XnStatus Guarded(F&& f) noexcept {
        return ModuleGlue::Guarded<Refused>("OrvoTracker", std::forward<F>(f));
    }
};

inline constexpr const char* kVendor = "Orvo";
inline constexpr const char* kProductName = "Tracker";

XnProductionNodeDescription DescriptionOf(XnProductionNodeType type) {
    XnProductionNodeDescription description{};
    description.Type = type;
    std::strncpy(description.strVendor, kVendor, XN_MAX_NAME_LENGTH - 1);
    std::strncpy(description.strName, kProductName, XN_MAX_NAME_LENGTH - 1);
    description.Version = {0, 1, 0, 0};
    return description;
}

template <XnProductionNodeType type>
XnStatus EnumerateOnDepth(XnContext* context, XnNodeInfoList* list, XnEnumerationErrors* errors) {
    return ModuleGlue::EnumerateOnDepth(context, list, errors, DescriptionOf(type));
}

/// A node of ours made on the depth node's tracking, which holds the depth
/// node: the reference given is let go once the node is made.
template <class T>
struct OnTracking : T {
    OnTracking(XnContext*, const std::string&, XnNodeHandle depth) : T(Tracking::Of(depth)) {
        xnProductionNodeRelease(depth);
    }
};

void Destroy(XnModuleNodeHandle handle) {
    delete static_cast<Node*>(handle);
}

void ExportUser(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_USER); };
    exported->EnumerateProductionTrees = EnumerateOnDepth<XN_NODE_TYPE_USER>;
    exported->Create = ModuleGlue::CreateOnDepth<Glue, OnTracking<UserNode>>;
    exported->Destroy = Destroy;
    exported->GetInterface.User = ModuleGlue::FillUser<Glue, UserNode>;
}

void ExportScene(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_SCENE); };
    exported->EnumerateProductionTrees = EnumerateOnDepth<XN_NODE_TYPE_SCENE>;
    exported->Create = ModuleGlue::CreateOnDepth<Glue, OnTracking<SceneNode>>;
    exported->Destroy = Destroy;
    exported->GetInterface.Scene = ModuleGlue::FillScene<Glue, SceneNode>;
}

constexpr XnModuleGetExportedInterfacePtr kExports[] = {ExportUser, ExportScene};

}  // namespace
}  // namespace Orvo::Tracker::Nodes

extern "C" {

XN_C_API_EXPORT XnStatus xnModuleLoad() {
    return XN_STATUS_OK;
}

XN_C_API_EXPORT void xnModuleUnload() {}

XN_C_API_EXPORT XnUInt32 xnModuleGetExportedNodesCount() {
    return static_cast<XnUInt32>(std::size(Orvo::Tracker::Nodes::kExports));
}

XN_C_API_EXPORT XnStatus xnModuleGetExportedNodesEntryPoints(XnModuleGetExportedInterfacePtr* entryPoints,
                                                             XnUInt32 count) {
    const auto& exports = Orvo::Tracker::Nodes::kExports;
    if (entryPoints == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    if (count < std::size(exports)) {
        return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    }
    std::copy(std::begin(exports), std::end(exports), entryPoints);
    return XN_STATUS_OK;
}

XN_C_API_EXPORT void xnModuleGetOpenNIVersion(XnVersion* version) {
    if (version != nullptr) {
        *version = {XN_MAJOR_VERSION, XN_MINOR_VERSION, XN_MAINTENANCE_VERSION, XN_BUILD_VERSION};
    }
}

}  // extern "C"
