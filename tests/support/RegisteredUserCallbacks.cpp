/*
 * Records the last new-user handler and cookie given to xnRegisterUserCallbacks by defining that
 * function in the program itself. Each call stores the pair under a mutex and then forwards every
 * argument to the next definition in lookup order. LastRegisteredUserCallback reads the pair under
 * the same mutex.
 */
#include "RegisteredUserCallbacks.hpp"

#include <XnOpenNI.h>
#include <dlfcn.h>

#include <mutex>

namespace Orvo::OpenNI::Testing {

namespace {

std::mutex lock;
RegisteredUserCallback last;

}  // namespace

RegisteredUserCallback LastRegisteredUserCallback() {
    const std::scoped_lock guard(lock);
    return last;
}

}  // namespace Orvo::OpenNI::Testing

extern "C" XnStatus XN_C_DECL xnRegisterUserCallbacks(XnNodeHandle node, XnUserHandler entered, XnUserHandler left,
                                                      void* cookie, XnCallbackHandle* handle) {
    using Function = XnStatus(XN_C_DECL*)(XnNodeHandle, XnUserHandler, XnUserHandler, void*, XnCallbackHandle*);
    // Looked up once, on the first call; RTLD_NEXT skips this definition and finds the
    // framework's.
    static const auto framework = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "xnRegisterUserCallbacks"));
    {
        const std::scoped_lock guard(Orvo::OpenNI::Testing::lock);
        Orvo::OpenNI::Testing::last = {entered, cookie};
    }
    return framework(node, entered, left, cookie, handle);
}
