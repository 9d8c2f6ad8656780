// The frame a node hands out, swapped whole by the update while other
// threads read it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace Orvo::ModuleGlue {

/// The current frame of a node and the one before it. Frames are immutable
/// once published; publishing keeps the previous one alive, because the
/// framework (and a caller that asked during the update) may still hold
/// pointers into it until the update after. So a buffer handed out lives
/// until the update after the next. Locking is per swap and per read of the
/// pointer, never per pixel.
template <class T>
class Published {
public:
    explicit Published(std::shared_ptr<const T> first) : current(std::move(first)) {}

    void Publish(std::shared_ptr<const T> next) {
        std::shared_ptr<const T> dropped;  // freed outside the lock
        std::lock_guard lock(mutex);
        dropped = std::exchange(previous, std::exchange(current, std::move(next)));
    }

    [[nodiscard]] std::shared_ptr<const T> Current() const {
        std::lock_guard lock(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const T> current;
    std::shared_ptr<const T> previous;
};

}  // namespace Orvo::ModuleGlue
