// Nodes that stand on a depth node (user and scene nodes): how the framework
// lists and makes them.
#pragma once

#include <XnContext.h>
#include <XnPrdNode.h>
#include <XnPrdNodeInfo.h>
#include <XnPrdNodeInfoList.h>

namespace Orvo::ModuleGlue {

/// One tree of `description` for each depth node that exists or could be
/// made, ours or another module's (a player's).
inline XnStatus EnumerateOnDepth(XnContext* context, XnNodeInfoList* list, XnEnumerationErrors* errors,
                                 const XnProductionNodeDescription& description) {
    XnNodeInfoList* depths = nullptr;
    XnStatus status = xnEnumerateProductionTrees(context, XN_NODE_TYPE_DEPTH, nullptr, &depths, errors);
    if (status != XN_STATUS_OK) {
        return status;
    }
    for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(depths);
         status == XN_STATUS_OK && xnNodeInfoListIteratorIsValid(it); it = xnNodeInfoListGetNext(it)) {
        XnNodeInfoList* needed = nullptr;
        status = xnNodeInfoListAllocate(&needed);
        if (status == XN_STATUS_OK) {
            status = xnNodeInfoListAddNode(needed, xnNodeInfoListGetCurrent(it));
            if (status == XN_STATUS_OK) {
                status = xnNodeInfoListAdd(list, &description, "", needed);
            }
            xnNodeInfoListFree(needed);
        }
    }
    xnNodeInfoListFree(depths);
    return status;
}

/// Makes `T(context, name, depth)` on the depth node the tree needs, as a
/// `Base*` handle; `T` takes over the depth node's reference.
template <class Glue, class T>
XnStatus CreateOnDepth(XnContext* context, const XnChar* name, const XnChar*, XnNodeInfoList* needed, const XnChar*,
                       XnModuleNodeHandle* handle) {
    if (handle == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    XnNodeInfoListIterator it = needed != nullptr ? xnNodeInfoListGetFirst(needed) : XnNodeInfoListIterator{};
    XnNodeHandle depth = needed != nullptr && xnNodeInfoListIteratorIsValid(it)
                             ? xnNodeInfoGetRefHandle(xnNodeInfoListGetCurrent(it))
                             : nullptr;
    if (depth == nullptr) {
        return XN_STATUS_MISSING_NEEDED_TREE;
    }
    return Glue::Guarded([&] {
        try {
            *handle = static_cast<typename Glue::Node*>(new T(context, name != nullptr ? name : "", depth));
        } catch (...) {
            xnProductionNodeRelease(depth);
            throw;
        }
        return XnStatus{XN_STATUS_OK};
    });
}

}  // namespace Orvo::ModuleGlue
