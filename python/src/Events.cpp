// Subscriptions of library events (the user node's, the player's end of
// file) as one Python class.
#include "Binding.hpp"

namespace Orvo::OpenNI::Python {

void Subscription::Unsubscribe() {
    if (session->IsForeign()) {
        return;  // the subscriber is the parent's: a forked child leaves it
    }
    std::shared_ptr<const std::function<void()>> running;
    {
        std::lock_guard<std::mutex> held(guard);
        if (state == State::Removed) {
            return;
        }
        if (state == State::Subscribed) {
            state = State::Removing;
            running = remove;
        }
    }
    if (!running) {  // another thread removes it
        if (InsideSubscriber()) {
            return;
        }
        Released released;
        std::unique_lock<std::mutex> held(guard);  // let go before the interpreter lock is taken back
        removed.wait(held, [this] { return state == State::Removed; });
        return;
    }
    {
        Released released;
        (*running)();
    }
    {
        std::lock_guard<std::mutex> held(guard);
        state = State::Removed;
        remove.swap(running);  // `running` drops the node's Bound below, with the interpreter lock held
    }
    removed.notify_all();
}

void BindEvents(py::module_& module) {
    py::class_<Subscription>(module, "Subscription", R"doc(
One subscriber of one event (a user event, the end of a recording). unsubscribe() removes it (also as a context
manager, when the ``with`` block ends); dropping the object does not. After
unsubscribe() returns, the callable is not running on another thread and is
not called again.
)doc")
        .def("unsubscribe", &Subscription::Unsubscribe, "Removes the subscriber; later calls do nothing.")
        .def(
            "__enter__", [](Subscription& self) -> Subscription& { return self; }, py::return_value_policy::reference,
            "Returns the subscription itself.")
        .def(
            "__exit__",
            [](Subscription& self, const py::args&) {
                self.Unsubscribe();
                return false;
            },
            "Unsubscribes.");
}

}  // namespace Orvo::OpenNI::Python
