// The extension module orvo_openni._orvo_openni; the package orvo_openni
// re-exports what it binds.
#include "Binding.hpp"

PYBIND11_MODULE(_orvo_openni, module) {
    using namespace Orvo::OpenNI::Python;
    module.doc() = "The compiled part of orvo_openni: import orvo_openni instead.";
    BindInterpreter(module);
    BindErrors(module);
    BindFrames(module);
    BindSession(module);
    BindNodes(module);
    BindEvents(module);
    BindUsers(module);
    BindRecording(module);
    BindPointCloud(module);
}
