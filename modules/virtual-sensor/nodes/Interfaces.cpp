/*
 * Fills the framework's function tables for the four node types with capture-free lambdas. Being
 * capture-free, they convert to plain C function pointers. Each one turns the module handle back
 * into our node and forwards the call. Depth and image share FillSource: the generic map-generator
 * entries, notifications for a recorder, and the error state. Depth then adds its map, fixed
 * optics and viewpoint table, and image its RGB24-only format entries. The user and scene tables
 * come from the generic fillers.
 */
#include "Interfaces.hpp"

#include "DepthNode.hpp"
#include "Glue.hpp"
#include "ImageNode.hpp"
#include "SceneNode.hpp"
#include "Tables.hpp"
#include "UserNode.hpp"

namespace Orvo::VirtualSensor {

namespace {

using ModuleGlue::RegisterState;
using ModuleGlue::UnregisterState;

void FillExtendedSerialization(XnModuleExtendedSerializationInterface* table) {
    // Wrapped in Guarded so an exception becomes a status; StopNotifications returns nothing and
    // is left unwrapped.
    table->InitNotifications = [](XnModuleNodeHandle h, XnNodeNotifications* notifications, void* cookie) {
        return Guarded([&] { return As<Node>(h).InitNotifications(notifications, cookie); });
    };
    table->StopNotifications = [](XnModuleNodeHandle h) { As<Node>(h).StopNotifications(); };
}

/// What the cameras have beyond a map: they tell a recorder the scene
/// settings, and they report the device's error state.
void FillSource(XnModuleMapGeneratorInterface* table) {
    ModuleGlue::FillMapGenerator<Glue>(table, true);
    XnModuleProductionNodeInterface* node = table->pGeneratorInterface->pProductionNodeInterface;
    FillExtendedSerialization(node->pExtendedSerializationInterface);
    XnModuleErrorStateInterface* error = node->pErrorStateInterface;
    // Error-state registration goes through SourceNode's errorStateChange, which both cameras
    // share.
    error->GetErrorState = [](XnModuleNodeHandle h) { return As<SourceNode>(h).ErrorState(); };
    error->RegisterToErrorStateChange = RegisterState<Glue, SourceNode, &SourceNode::errorStateChange>;
    error->UnregisterFromErrorStateChange = UnregisterState<Glue, SourceNode, &SourceNode::errorStateChange>;
}

}  // namespace

void FillDepthInterface(XnModuleDepthGeneratorInterface* table) {
    FillSource(table->pMapInterface);
    // Returns a pointer into the current frame; the framework must not write through it.
    table->GetDepthMap = [](XnModuleNodeHandle h) { return As<DepthNode>(h).DepthMap(); };
    table->GetDeviceMaxDepth = [](XnModuleNodeHandle) { return DepthNode::MaxDepth(); };
    // A null output pointer is ignored, not written.
    table->GetFieldOfView = [](XnModuleNodeHandle, XnFieldOfView* fov) {
        if (fov != nullptr) {
            *fov = DepthNode::FieldOfView();
        }
    };
    // Registration is wired to fieldOfViewChange, so listeners can subscribe even though the
    // reported optics are fixed.
    table->RegisterToFieldOfViewChange = RegisterState<Glue, DepthNode, &DepthNode::fieldOfViewChange>;
    table->UnregisterFromFieldOfViewChange = UnregisterState<Glue, DepthNode, &DepthNode::fieldOfViewChange>;

    XnModuleAlternativeViewPointInterface* v =
        table->pMapInterface->pGeneratorInterface->pAlternativeViewPointInterface;
    // Support depends only on the other node, so the handle of this node is ignored.
    v->IsViewPointSupported = [](XnModuleNodeHandle, XnNodeHandle other) -> XnBool {
        return DepthNode::IsViewPointSupported(other);
    };
    v->SetViewPoint = [](XnModuleNodeHandle h, XnNodeHandle other) { return As<DepthNode>(h).SetViewPoint(other); };
    v->IsViewPointAs = [](XnModuleNodeHandle h, XnNodeHandle other) -> XnBool {
        return As<DepthNode>(h).IsViewPointAs(other);
    };
    v->ResetViewPoint = [](XnModuleNodeHandle h) { return As<DepthNode>(h).ResetViewPoint(); };
    v->RegisterToViewPointChange = RegisterState<Glue, DepthNode, &DepthNode::viewPointChange>;
    v->UnregisterFromViewPointChange = UnregisterState<Glue, DepthNode, &DepthNode::viewPointChange>;
}

void FillImageInterface(XnModuleImageGeneratorInterface* table) {
    FillSource(table->pMapInterface);
    table->GetImageMap = [](XnModuleNodeHandle h) { return As<ImageNode>(h).ImageMap(); };
    table->IsPixelFormatSupported = [](XnModuleNodeHandle, XnPixelFormat format) -> XnBool {
        return ImageNode::IsPixelFormatSupported(format);
    };
    // A static call: the format is the same for every image node, so the handle is not used.
    table->SetPixelFormat = [](XnModuleNodeHandle, XnPixelFormat format) { return ImageNode::SetPixelFormat(format); };
    table->GetPixelFormat = [](XnModuleNodeHandle) { return ImageNode::PixelFormat(); };
    table->RegisterToPixelFormatChange = RegisterState<Glue, ImageNode, &ImageNode::pixelFormatChange>;
    table->UnregisterFromPixelFormatChange = UnregisterState<Glue, ImageNode, &ImageNode::pixelFormatChange>;
}

void FillUserInterface(XnModuleUserGeneratorInterface* table) {
    // The user and scene tables are filled by generic code that forwards to these node classes.
    ModuleGlue::FillUser<Glue, UserNode>(table);
}

void FillSceneInterface(XnModuleSceneAnalyzerInterface* table) {
    ModuleGlue::FillScene<Glue, SceneNode>(table);
}

}  // namespace Orvo::VirtualSensor
