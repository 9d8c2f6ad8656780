// Finding and creating framework nodes, shared by every node class.
#pragma once

#include <XnTypes.h>

#include <memory>
#include <utility>

#include "Access.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Errors.hpp"
#include "errors/Check.hpp"

namespace Orvo::OpenNI::detail {

/// The context handle of a context that must be given and live.
XnContext* RequireLive(const std::shared_ptr<Context>& context);

/// The node of `type` that `context` already holds; throws the status error.
XnNodeHandle FindNode(const std::shared_ptr<Context>& context, XnProductionNodeType type);

using CreateFunction = XnStatus (*)(XnContext*, XnNodeHandle*, XnNodeQuery*, XnEnumerationErrors*);

/// A new node made by `create` with no query; throws the status error.
XnNodeHandle CreateNode(CreateFunction create, const std::shared_ptr<Context>& context, const ErrorCollection* errors);

/// A new node made by `create`, called with the live context handle and the
/// place for the node, for framework functions of another shape (a recorder
/// takes a format name); throws the status error.
template <typename Create>
XnNodeHandle CreateNodeWith(const std::shared_ptr<Context>& context, Create&& create) {
    RequireLive(context);
    ContextState& state = Access::State(*context);
    const ContextState::Guard guard(state);
    XnNodeHandle node = nullptr;
    Check(std::forward<Create>(create)(state.LiveHandle(), &node));
    return node;
}

}  // namespace Orvo::OpenNI::detail
