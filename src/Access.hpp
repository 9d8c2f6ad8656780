// How the library reaches the framework handles that callers never see.
#pragma once

#include <XnTypes.h>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Errors.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "context/ContextState.hpp"
#include "errors/Check.hpp"

namespace Orvo::OpenNI::detail {

struct Access {
    /// The context handle, refusing a disposed context before the framework sees null.
    static XnContext* Live(const Context& context) {
        XnContext* const handle = context._.load(std::memory_order_acquire);
        if (handle == nullptr) [[unlikely]] {
            ThrowDisposed("Context");
        }
        return handle;
    }

    /// What the context keeps beside its handle.
    static ContextState& State(const Context& context) noexcept { return *context.state; }
    static const std::shared_ptr<ContextState>& SharedState(const Context& context) noexcept { return context.state; }

    /// The errors handle to give the framework: null for none or a disposed collection.
    static XnEnumerationErrors* ErrorsOrNull(const ErrorCollection* errors) noexcept {
        return errors != nullptr ? errors->_ : nullptr;
    }

    static XnEnumerationErrors* Live(const ErrorCollection& errors) {
        if (errors._ == nullptr) [[unlikely]] {
            ThrowDisposed("ErrorCollection");
        }
        return errors._;
    }

    /// The node handle, refusing an object without one (moved from, or
    /// disposed: `what` names it in the error) and a node whose context was
    /// disposed (the framework freed the node then). A node with a handle
    /// always has its context: two loads and two tests in all. One cold call
    /// for both refusals: with two, GCC gives every caller a stack frame.
    static XnNodeHandle Live(const Node& node, const char* what = "Node") {
        XnNodeHandle const handle = node._;
        if (handle == nullptr || node.context->_.load(std::memory_order_acquire) == nullptr) [[unlikely]] {
            ThrowNotLive(node, what);
        }
        return handle;
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void ThrowNotLive(const Node& node, const char* what);

    /// The context of a node that Live() has accepted.
    static Context& ContextOf(const Node& node) noexcept { return *node.context; }

    /// The stored node handle, which a UserGenerator clears at its disposal.
    static XnNodeHandle& Handle(Node& node) noexcept { return node._; }

    /// True while the framework still holds the node: its context is there
    /// and not disposed.
    static bool FrameworkHolds(const Node& node) noexcept {
        return node.context != nullptr && !node.context->IsDisposed();
    }
};

}  // namespace Orvo::OpenNI::detail
