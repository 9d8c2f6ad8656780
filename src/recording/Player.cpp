#include <XnOpenNI.h>

#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "Access.hpp"
#include "Orvo/OpenNI/Recording.hpp"
#include "nodes/Lookup.hpp"
#include "recording/Files.hpp"
#include "recording/PlayerState.hpp"
#include "recording/RecordingFile.hpp"

namespace Orvo::OpenNI {

static_assert(static_cast<XnProductionNodeType>(NodeType::Invalid) == XN_NODE_TYPE_INVALID);
static_assert(static_cast<XnProductionNodeType>(NodeType::Depth) == XN_NODE_TYPE_DEPTH);
static_assert(static_cast<XnProductionNodeType>(NodeType::Image) == XN_NODE_TYPE_IMAGE);
static_assert(static_cast<XnProductionNodeType>(NodeType::IR) == XN_NODE_TYPE_IR);
static_assert(static_cast<XnProductionNodeType>(NodeType::Player) == XN_NODE_TYPE_PLAYER);
static_assert(static_cast<XnProductionNodeType>(NodeType::Codec) == XN_NODE_TYPE_CODEC);
static_assert(static_cast<XnPlayerSeekOrigin>(SeekOrigin::Set) == XN_PLAYER_SEEK_SET);
static_assert(static_cast<XnPlayerSeekOrigin>(SeekOrigin::Current) == XN_PLAYER_SEEK_CUR);
static_assert(static_cast<XnPlayerSeekOrigin>(SeekOrigin::End) == XN_PLAYER_SEEK_END);
static_assert(Player::AsFastAsPossible == XN_PLAYBACK_SPEED_FASTEST);

namespace {

constexpr const char* kPlaying = "cannot play";

/// Runs `control` with the context's updates held off, as Start and Stop
/// are: the framework's player reads the file inside an update, and a seek
/// or a speed change under that read leaves it between frames. Inside an
/// update (an end-of-file subscriber) it runs at once.
template <typename Control>
decltype(auto) Serialised(const Node& player, Control&& control) {
    detail::ContextState& context = detail::Access::State(detail::Access::ContextOf(player));
    const detail::ContextState::Guard guard(context);
    (void)context.LiveHandle();  // throws once the context is disposed
    return std::forward<Control>(control)();
}

}  // namespace

std::shared_ptr<Context> OpenRecording(const std::string& fileName) {
    // The file is opened and checked once: the framework's player trusts
    // every size, offset and name in it. The framework is then given the
    // descriptor's name, so that the reopen of every seek reads the file
    // checked, whatever is at `fileName` by then and whatever the current
    // folder is.
    detail::FileDescriptor file = detail::OpenPlayableRecording(fileName);
    std::shared_ptr<Context> context = Context::Create();
    const std::string source = "/proc/self/fd/" + std::to_string(file.Get());
    detail::Access::State(*context).KeepOpen(std::move(file));
    try {
        // The framework's player plays only names ending in ".oni", which the
        // descriptor's name does not: the player is made for the format and
        // given the source, as the framework does for such a name.
        if (!detail::HasRecordingExtension(fileName)) {
            detail::Check(XN_STATUS_BAD_FILE_EXT);
        }
        // The player lives as long as the context: its shutdown releases
        // every node, this reference with them.
        (void)detail::CreateFilePlayer(detail::Access::Live(*context), source);
    } catch (const std::runtime_error& error) {
        detail::ThrowAboutFile(kPlaying, fileName, error);
    }
    // From now on the library keeps repeat and end of file for every update.
    (void)detail::PlayerStateOf(context, detail::FindNode(context, XN_NODE_TYPE_PLAYER), fileName);
    return context;
}

Player::Player(const std::shared_ptr<Context>& context)
    : Player(context, detail::FindNode(context, XN_NODE_TYPE_PLAYER)) {}

Player::Player(const std::shared_ptr<Context>& context, XnInternalNodeData* player)
    : Node(context, player), state(detail::PlayerStateOf(context, player)) {}

// By value, as every node class's Find takes its context.
Player Player::Find(std::shared_ptr<Context> context) {  // NOLINT(performance-unnecessary-value-param)
    XnNodeHandle node = detail::FindNode(context, XN_NODE_TYPE_PLAYER);
    return {context, node};
}

detail::PlayerState& Player::State() const {
    (void)detail::Access::Live(*this);
    if (state == nullptr) [[unlikely]] {
        throw std::runtime_error("Player has been moved from");
    }
    return *state;
}

std::string Player::NameOf(const Generator& node) const {
    XnNodeHandle handle = detail::Access::Live(node);
    if (&detail::Access::ContextOf(node) != &detail::Access::ContextOf(*this)) {
        throw std::invalid_argument("the node belongs to another context");
    }
    const XnChar* name = xnGetNodeName(handle);
    return name != nullptr ? name : "";
}

std::string Player::FileName() const {
    return State().FileName();
}

std::vector<PlayedNode> Player::Nodes() const {
    return State().Nodes();
}

std::uint32_t Player::NumberOfFrames(std::string_view nodeName) const {
    return State().NumberOfFrames(nodeName);
}

std::uint32_t Player::NumberOfFrames(const Generator& node) const {
    return State().NumberOfFrames(NameOf(node));
}

std::uint32_t Player::CurrentFrame(std::string_view nodeName) const {
    return Serialised(*this, [&] { return State().CurrentFrame(nodeName); });
}

std::uint32_t Player::CurrentFrame(const Generator& node) const {
    return Serialised(*this, [&] { return State().CurrentFrame(NameOf(node)); });
}

std::uint64_t Player::CurrentTimestamp() const {
    return Serialised(*this, [&] { return State().CurrentTimestamp(); });
}

void Player::SeekToFrame(std::string_view nodeName, std::int32_t frameOffset, SeekOrigin origin) {
    Serialised(*this, [&] { State().SeekToFrame(nodeName, frameOffset, origin); });
}

void Player::SeekToFrame(const Generator& node, std::int32_t frameOffset, SeekOrigin origin) {
    Serialised(*this, [&] { State().SeekToFrame(NameOf(node), frameOffset, origin); });
}

void Player::SeekToTimestamp(std::int64_t timeOffset, SeekOrigin origin) {
    Serialised(*this, [&] { State().SeekToTimestamp(timeOffset, origin); });
}

double Player::PlaybackSpeed() const {
    return Serialised(*this, [&] { return State().PlaybackSpeed(); });
}

void Player::SetPlaybackSpeed(double speed) {
    if (!std::isfinite(speed) || speed < 0) {
        throw std::invalid_argument("the playback speed is a finite factor, 0 or above");
    }
    Serialised(*this, [&] { State().SetPlaybackSpeed(speed); });
}

bool Player::Repeat() const {
    return State().Repeat();
}

void Player::SetRepeat(bool repeat) {
    Serialised(*this, [&] { State().SetRepeat(repeat); });
}

bool Player::IsEndOfFile() const {
    return Serialised(*this, [&] { return State().IsEndOfFile(); });
}

EventToken Player::add_EndOfFileReached(EndOfFileHandler value) {
    if (state == nullptr) [[unlikely]] {
        throw std::runtime_error("Player has been moved from");
    }
    detail::PlayerEvents& events = *state->Events();
    return EventToken(events.Add(events.endOfFileReached, std::move(value)));
}

void Player::remove_EndOfFileReached(EventToken value) noexcept {
    if (state != nullptr) {
        state->Events()->Remove(0, value.serial);
    }
}

EventSubscription Player::SubscribeEndOfFileReached(EndOfFileHandler value) {
    const EventToken token = add_EndOfFileReached(std::move(value));
    return {state->Events(), 0, token};
}

void Player::raise_EndOfFileReached() const {
    if (state == nullptr) [[unlikely]] {
        throw std::runtime_error("Player has been moved from");
    }
    state->Events()->endOfFileReached.Raise();
}

}  // namespace Orvo::OpenNI
