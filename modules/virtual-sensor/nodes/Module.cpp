// The module's entry points: what the framework looks up when it loads us.
#include <XnContext.h>
#include <XnModuleInterface.h>
#include <XnPrdNode.h>
#include <XnPrdNodeInfo.h>
#include <XnPrdNodeInfoList.h>

#include <memory>

#include "DepthNode.hpp"
#include "Description.hpp"
#include "Entry.hpp"
#include "Glue.hpp"
#include "ImageNode.hpp"
#include "Interfaces.hpp"
#include "OnDepth.hpp"
#include "SceneNode.hpp"
#include "UserNode.hpp"

namespace Orvo::VirtualSensor {
namespace {

// Create stores each node as Node*, so it is deleted through the same pointer type it was stored
// as.
void Destroy(XnModuleNodeHandle handle) {
    delete static_cast<Node*>(handle);
}

/// A camera node needs nothing else: one can always be made.
template <XnProductionNodeType type>
XnStatus EnumerateCamera(XnContext*, XnNodeInfoList* list, XnEnumerationErrors*) {
    // One entry with no needed nodes and empty creation info, since a camera depends on nothing.
    const XnProductionNodeDescription description = DescriptionOf(type);
    return xnNodeInfoListAdd(list, &description, "", nullptr);
}

template <class T>
XnStatus CreateCamera(XnContext* context, const XnChar* name, const XnChar*, XnNodeInfoList*, const XnChar*,
                      XnModuleNodeHandle* handle) {
    // A null output pointer is rejected before anything is allocated.
    if (handle == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    // Guarded turns a throw from the constructor into a status, and the handle is written only
    // after construction succeeds. A null name becomes an empty one.
    return Guarded([&] {
        *handle = static_cast<Node*>(new T(context, name != nullptr ? name : ""));
        return XnStatus{XN_STATUS_OK};
    });
}

// User and scene nodes need a depth node, so enumeration is handed to the shared code that finds
// one.
template <XnProductionNodeType type>
XnStatus EnumerateOnDepth(XnContext* context, XnNodeInfoList* list, XnEnumerationErrors* errors) {
    return ModuleGlue::EnumerateOnDepth(context, list, errors, DescriptionOf(type));
}

// The same shared creation code serves both node types that stand on a depth node.
template <class T>
constexpr auto CreateOnDepth = ModuleGlue::CreateOnDepth<Glue, T>;

// Each Export function fills the description, enumeration, creation, destruction and interface
// entries for one node type.
void ExportDepth(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_DEPTH); };
    exported->EnumerateProductionTrees = EnumerateCamera<XN_NODE_TYPE_DEPTH>;
    exported->Create = CreateCamera<DepthNode>;
    exported->Destroy = Destroy;
    exported->GetInterface.Depth = FillDepthInterface;
}

void ExportImage(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_IMAGE); };
    exported->EnumerateProductionTrees = EnumerateCamera<XN_NODE_TYPE_IMAGE>;
    exported->Create = CreateCamera<ImageNode>;
    exported->Destroy = Destroy;
    exported->GetInterface.Image = FillImageInterface;
}

void ExportUser(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_USER); };
    exported->EnumerateProductionTrees = EnumerateOnDepth<XN_NODE_TYPE_USER>;
    exported->Create = CreateOnDepth<UserNode>;
    exported->Destroy = Destroy;
    exported->GetInterface.User = FillUserInterface;
}

void ExportScene(XnModuleExportedProductionNodeInterface* exported) {
    exported->GetDescription = [](XnProductionNodeDescription* d) { *d = DescriptionOf(XN_NODE_TYPE_SCENE); };
    exported->EnumerateProductionTrees = EnumerateOnDepth<XN_NODE_TYPE_SCENE>;
    exported->Create = CreateOnDepth<SceneNode>;
    exported->Destroy = Destroy;
    exported->GetInterface.Scene = FillSceneInterface;
}

// The four node types this module exports, in the order depth, image, user, scene.
constexpr XnModuleGetExportedInterfacePtr kExports[] = {ExportDepth, ExportImage, ExportUser, ExportScene};

}  // namespace
}  // namespace Orvo::VirtualSensor

// Expands to the module's exported entry points, which hand the framework this table.
ORVO_MODULE_ENTRY_POINTS(Orvo::VirtualSensor::kExports)
