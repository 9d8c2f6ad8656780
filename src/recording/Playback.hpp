// What the update step asks of the players of a context.
#pragma once

#include <XnTypes.h>

namespace Orvo::OpenNI::detail {

/// Updates the framework context `context`: all nodes (waitedNode null, for
/// Context::WaitAndUpdateAll) or once `waitedNode` has new data (for
/// Generator::Wait). Its players decide first: XN_STATUS_EOF when a player,
/// with repeat off, has no frame left to deliver (the framework's player would
/// read its end marker and close the recording for good: no seek works after
/// that); and once some of a recording's nodes have played all their frames,
/// the update waits only for those still playing, which the framework would
/// not. Costs one atomic load while no player exists in the process.
XnStatus UpdateWithPlayers(XnContext* context, XnNodeHandle waitedNode);

}  // namespace Orvo::OpenNI::detail
