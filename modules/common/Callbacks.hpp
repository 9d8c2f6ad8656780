// Handlers registered by the framework, fired by the nodes.
#pragma once

#include <XnModuleInterface.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Orvo::ModuleGlue {

/// A callback handle no list of the process has given out; the lists share
/// one count, so that two lists may hold the same registration.
inline XnCallbackHandle NewCallbackHandle() {
    static std::atomic<std::uintptr_t> next{1};
    return reinterpret_cast<XnCallbackHandle>(next++);
}

/// A list of (handler, cookie) pairs, safe to use from any thread.
///
/// Firing works on a copy and skips the entries unregistered meanwhile, so a
/// handler may unregister itself or another. Unregistration returns only once
/// no other thread is still running that handler: the framework frees the
/// cookie as soon as we return, and a delivery under way on the update
/// thread would otherwise run on freed memory. A handler unregistering itself
/// (on its own thread) does not wait for itself.
template <class Handler>
class Callbacks {
public:
    XnStatus Register(Handler handler, void* cookie, XnCallbackHandle* handle) {
        if (handler == nullptr) {
            return XN_STATUS_NULL_INPUT_PTR;
        }
        if (handle == nullptr) {
            return XN_STATUS_NULL_OUTPUT_PTR;
        }
        *handle = NewCallbackHandle();
        Add(handler, cookie, *handle);
        return XN_STATUS_OK;
    }

    /// Registers under a handle from NewCallbackHandle().
    void Add(Handler handler, void* cookie, XnCallbackHandle handle) {
        std::lock_guard lock(mutex);
        entries.push_back({handle, handler, cookie});
    }

    /// Does nothing for a handle this list does not hold.
    void Unregister(XnCallbackHandle handle) {
        std::unique_lock lock(mutex);
        std::erase_if(entries, [&](const Entry& e) { return e.handle == handle; });
        const auto self = std::this_thread::get_id();
        delivered.wait(lock, [&] {
            return std::none_of(running.begin(), running.end(),
                                [&](const Delivery& d) { return d.handle == handle && d.thread != self; });
        });
    }

    template <class... Args>
    void Fire(Args... args) {
        std::vector<Entry> copy;
        {
            std::lock_guard lock(mutex);
            copy = entries;
        }
        const auto self = std::this_thread::get_id();
        for (const Entry& entry : copy) {
            {
                std::lock_guard lock(mutex);
                if (!IsRegistered(entry.handle)) {
                    continue;
                }
                running.push_back({entry.handle, self});
            }
            entry.handler(args..., entry.cookie);
            {
                std::lock_guard lock(mutex);
                running.erase(std::find(running.begin(), running.end(), Delivery{entry.handle, self}));
            }
            delivered.notify_all();
        }
    }

private:
    struct Entry {
        XnCallbackHandle handle;
        Handler handler;
        void* cookie;
    };
    struct Delivery {
        XnCallbackHandle handle;
        std::thread::id thread;
        bool operator==(const Delivery&) const = default;
    };

    bool IsRegistered(XnCallbackHandle handle) const {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.handle == handle; });
    }

    std::mutex mutex;
    std::condition_variable delivered;
    std::vector<Entry> entries;
    std::vector<Delivery> running;  ///< handlers being called now, and on which thread
};

/// Handlers of a change of a node's state.
using StateHandlers = Callbacks<XnModuleStateChangedHandler>;

/// Two handlers (either may be null) under one handle, as the framework
/// registers new/lost user and calibration start/end handlers.
template <class A, class B>
XnStatus RegisterPair(Callbacks<A>& firstList, A first, Callbacks<B>& secondList, B second, void* cookie,
                      XnCallbackHandle* handle) {
    if (handle == nullptr) {
        return XN_STATUS_NULL_OUTPUT_PTR;
    }
    if (first == nullptr && second == nullptr) {
        return XN_STATUS_NULL_INPUT_PTR;
    }
    *handle = NewCallbackHandle();
    if (first != nullptr) {
        firstList.Add(first, cookie, *handle);
    }
    if (second != nullptr) {
        secondList.Add(second, cookie, *handle);
    }
    return XN_STATUS_OK;
}

template <class A, class B>
void UnregisterPair(Callbacks<A>& firstList, Callbacks<B>& secondList, XnCallbackHandle handle) {
    firstList.Unregister(handle);
    secondList.Unregister(handle);
}

}  // namespace Orvo::ModuleGlue
