// The user callbacks the library registers with the framework, seen on the
// way: for measuring and testing the event path from the framework's call of
// the handler on, without a person walking in front of the sensor at the
// right moment.
#pragma once

#include <XnTypes.h>

namespace Orvo::OpenNI::Testing {

/// A new-user handler as it was registered, with its cookie: call
/// `entered(nullptr, user, cookie)` as the framework would.
struct RegisteredUserCallback {
    XnUserHandler entered = nullptr;
    void* cookie = nullptr;
};

/// The last pair of user callbacks registered in this process (by the library
/// or by hand). Only in programs that link RegisteredUserCallbacks.cpp: it
/// stands in front of the framework's xnRegisterUserCallbacks (a program's own
/// definition wins over the shared library's) and hands every call on.
RegisteredUserCallback LastRegisteredUserCallback();

}  // namespace Orvo::OpenNI::Testing
