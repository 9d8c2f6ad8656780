// What the update step asks of the players of a context.
#pragma once

#include <XnTypes.h>

namespace Orvo::OpenNI::detail {

/// Called before every update of the framework context `context` (waitedNode null for
/// Context::WaitAndUpdateAll, the node for Generator::Wait). Returns
/// XN_STATUS_OK to let the framework update, or XN_STATUS_EOF when a player
/// of the context, with repeat off, has no frame left to deliver: the
/// framework's player would read its end marker and close the recording for
/// good (no seek works after that), so the update is answered here instead.
/// Costs one atomic load while no player exists in the process.
XnStatus BeforePlaybackUpdate(XnContext* context, XnNodeHandle waitedNode);

}  // namespace Orvo::OpenNI::detail
