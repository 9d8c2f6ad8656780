// Subscriptions of library events (the user node's, the player's end of
// file) as one Python class.
#include "Binding.hpp"

namespace Orvo::OpenNI::Python {

void Subscription::Unsubscribe() {
    if (!remove) {
        return;
    }
    {
        py::gil_scoped_release released;
        remove();
    }
    remove = nullptr;  // drops the node's Bound, with the interpreter lock held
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
