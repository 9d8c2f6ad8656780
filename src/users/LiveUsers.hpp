// The check every operation of a user node makes before the framework sees it.
#pragma once

#include <XnTypes.h>

#include "Access.hpp"
#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI::detail {

/// The user node's handle. Disposing or moving a UserGenerator clears the
/// handle together with its registrations, so one test refuses both
/// ("UserGenerator has been disposed"); then the Context's own. Inline: it is
/// most of what a query adds to the framework's call.
inline XnNodeHandle LiveUsers(const UserGenerator& users) {
    return Access::Live(users, "UserGenerator");
}

}  // namespace Orvo::OpenNI::detail
