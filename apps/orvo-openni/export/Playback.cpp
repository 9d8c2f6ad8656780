/*
 * Plays a recording once, as fast as the player allows, and reports for each depth and image node
 * whether the frame seen after an update is a fresh one. The constructor fixes the frame range
 * against the node with more frames and seeks there when --from is past 1. Current is then called
 * after each update. It compares each node's frame index with the one it saw on the previous call.
 */
#include "Playback.hpp"

#include <algorithm>
#include <stdexcept>

#include "Common.hpp"
#include "Session.hpp"

namespace Orvo::Tool {

using namespace OpenNI;

ExportPlayback::ExportPlayback(const std::string& recording, const ExportOptions& options)
    : context(OpenSource(recording)),
      player(Player::Find(context)),
      depth(TryFind<DepthGenerator>(context)),
      image(TryFind<ImageGenerator>(context)) {
    if (!depth && !image) {
        throw std::runtime_error(recording + " holds neither depth nor image");
    }
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    // The image node sets the count only when it has strictly more frames, or when there is no
    // depth node. For example, depth 300 and image 300 counts by depth, while depth 300 and image
    // 301 counts by image.
    const bool imageLonger = image && (!depth || player.NumberOfFrames(*image) > player.NumberOfFrames(*depth));
    const Generator& counted = imageLonger ? static_cast<const Generator&>(*image) : *depth;
    const std::uint32_t recorded = player.NumberOfFrames(counted);
    first = options.From.value_or(1);
    if (first > recorded) {
        throw std::runtime_error("--from " + std::to_string(first) + ": " + recording + " holds " +
                                 std::to_string(recorded) + " frames");
    }
    if (first > 1) {
        player.SeekToFrame(counted, static_cast<std::int32_t>(first));
    }
    last = std::min(recorded, options.To.value_or(recorded));
}

ExportPlayback::Step ExportPlayback::Current() {
    Step step;
    step.depth = depth ? depth->Frame() : DepthFrame();
    // A frame counts as new only when it is non-empty and the node's index has moved since the
    // last call. The indices are stored only after both tests, so a node that has stopped reports
    // no new frames.
    step.newDepth = depth && !step.depth.IsEmpty() && player.CurrentFrame(*depth) != depthFrame;
    step.image = image ? image->Frame() : ImageFrame();
    step.newImage = image && !step.image.IsEmpty() && player.CurrentFrame(*image) != imageFrame;
    depthFrame = depth ? player.CurrentFrame(*depth) : 0;
    imageFrame = image ? player.CurrentFrame(*image) : 0;
    return step;
}

}  // namespace Orvo::Tool
