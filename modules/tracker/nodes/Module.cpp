// The module's entry points: what the framework looks up when it loads us.
#include <XnContext.h>
#include <XnModuleInterface.h>

#include <string>

#include "Entry.hpp"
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

XnProductionNodeDescription DescriptionOf(XnProductionNodeType type) {
    return ModuleGlue::Describe(type, "Tracker");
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

ORVO_MODULE_ENTRY_POINTS(Orvo::Tracker::Nodes::kExports)
