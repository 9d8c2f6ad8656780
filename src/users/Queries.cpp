#include <XnOpenNI.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Access.hpp"
#include "Orvo/OpenNI/Users.hpp"
#include "nodes/MetaData.hpp"
#include "users/LiveUsers.hpp"

namespace Orvo::OpenNI {

namespace {

/// Refuses a caller's array that the framework could not be given. C++ has
/// no null array: an empty span, whatever its data() (an empty std::vector
/// has none), is the empty array.
template <typename T>
void RequireElements(std::span<T> array, const char* name) {
    if (array.empty()) {
        throw std::out_of_range(std::string(name) + " is empty");
    }
}

XnBool FrameworkBool(bool value) noexcept {
    return value ? TRUE : FALSE;
}

/// True for the joints the enumeration names; other values would reach the
/// module's tables unchecked.
bool IsJoint(SkeletonJoint joint) noexcept {
    const auto value = static_cast<std::int32_t>(joint);
    return value >= static_cast<std::int32_t>(SkeletonJoint::Head) &&
           value <= static_cast<std::int32_t>(SkeletonJoint::RightFoot);
}

XnSkeletonJoint FrameworkJoint(SkeletonJoint joint) noexcept {
    return static_cast<XnSkeletonJoint>(joint);
}

/// Stores the first values the framework reported (never more than the
/// caller's `capacity`, whatever it says) at the front of `out`, as the
/// library's type. One by one: there are a handful, and the vectorised loop
/// GCC makes of it at -O3 costs three times the copies in set-up alone.
template <typename Fetched, typename Value>
XnUInt16 Store(const Fetched* fetched, XnUInt16 count, XnUInt16 capacity, std::span<Value> out) noexcept {
    const XnUInt16 stored = std::min(count, capacity);
    Value* to = out.data();
    for (std::size_t i = 0; i != stored; ++i) {
        to[i] = static_cast<Value>(fetched[i]);
        // Emits nothing; the vectoriser cannot see through it.
        __asm__("" : "+r"(i));
    }
    return stored;
}

/// Has `fetch` fill `buffer` with up to `capacity` of the framework's values,
/// then stores what it reported at the front of `out`.
template <typename Fetched, typename Value, typename Fetch>
XnUInt16 FetchVia(Fetched* buffer, std::span<Value> out, XnUInt16 capacity, Fetch fetch) {
    XnUInt16 count = capacity;
    detail::Check(fetch(buffer, &count));
    return Store(buffer, count, capacity, out);
}

/// The larger arrays, out of line so that the usual call's frame stays
/// small: up to `Many` values on the stack, zeroed, more on the heap.
template <std::size_t Many, typename Fetched, typename Value, typename Fetch>
[[gnu::noinline]] XnUInt16 FetchMany(std::span<Value> out, XnUInt16 capacity, Fetch fetch) {
    if (capacity <= Many) {
        std::array<Fetched, Many> buffer{};
        return FetchVia(buffer.data(), out, capacity, fetch);
    }
    std::vector<Fetched> buffer(capacity);
    return FetchVia(buffer.data(), out, capacity, fetch);
}

/// Has `fetch` fill a buffer of the framework's own values with up to
/// `capacity` of them, then stores what it reported at the front of `out`.
/// The buffer is the library's, not the caller's: the framework's values are
/// wider, and a module may write before it reports a failure, when nothing
/// may be stored. The buffer is zeroed first: a module may report more values
/// than it wrote, and those must read as zeros, not as whatever the stack
/// held (for joints, not even a valid enumerator). Up to `Few` values it is
/// zeroed in a few stores in this call's frame; up to twice that many it is
/// still on the stack, without allocating (FetchMany).
template <std::size_t Few, typename Fetched, typename Value, typename Fetch>
XnUInt16 FetchInto(std::span<Value> out, XnUInt16 capacity, Fetch fetch) {
    if (capacity > Few) [[unlikely]] {
        return FetchMany<2 * Few, Fetched>(out, capacity, fetch);
    }
    std::array<Fetched, Few> few{};
    return FetchVia(few.data(), out, capacity, fetch);
}

/// Clears what a previous call left in the object's pixel record, so that a
/// call the framework refuses shows nothing rather than an old frame.
void Clear(XnSceneMetaData& record) noexcept {
    record.pData = nullptr;
    if (XnMapMetaData* map = record.pMap) {
        XnOutputMetaData* output = map->pOutput;
        *map = XnMapMetaData{};
        map->pOutput = output;
        if (output != nullptr) {
            *output = XnOutputMetaData{};
        }
    }
}

}  // namespace

std::uint16_t UserGenerator::Count() const {
    return xnGetNumberOfUsers(detail::LiveUsers(*this));
}

std::int32_t UserGenerator::GetUsers(std::span<std::uint16_t> users) const {
    RequireElements(users, "users");
    XnNodeHandle node = detail::LiveUsers(*this);
    // The framework is asked for the array's size modulo 65536 ids.
    const auto capacity = static_cast<XnUInt16>(users.size());
    return FetchInto<16, XnUserID>(users, capacity,
                                   [node](XnUserID* ids, XnUInt16* count) { return xnGetUsers(node, ids, count); });
}

bool UserGenerator::IsSkeletonTracking(std::uint16_t user) const {
    return xnIsSkeletonTracking(detail::LiveUsers(*this), user) != FALSE;
}

void UserGenerator::StartSkeletonTracking(std::uint16_t user) {
    detail::Check(xnStartSkeletonTracking(detail::LiveUsers(*this), user));
}

void UserGenerator::StopSkeletonTracking(std::uint16_t user) {
    detail::Check(xnStopSkeletonTracking(detail::LiveUsers(*this), user));
}

void UserGenerator::ResetSkeleton(std::uint16_t user) {
    detail::Check(xnResetSkeleton(detail::LiveUsers(*this), user));
}

void UserGenerator::RequestSkeletonCalibration(std::uint16_t user, bool force) {
    detail::Check(xnRequestSkeletonCalibration(detail::LiveUsers(*this), user, FrameworkBool(force)));
}

void UserGenerator::SetSkeletonSmoothing(float factor) {
    detail::Check(xnSetSkeletonSmoothing(detail::LiveUsers(*this), factor));
}

std::optional<Vector3> UserGenerator::GetUserCenterOfMass(std::uint16_t user) const {
    XnNodeHandle node = detail::LiveUsers(*this);
    // Filled in place, in the caller's result, handed over zeroed: a module
    // that reports success without writing shows zeros, not garbage.
    std::optional<Vector3> center;
    if (xnGetUserCoM(node, user, reinterpret_cast<XnPoint3D*>(&center.emplace())) != XN_STATUS_OK) {
        center.reset();
    }
    return center;
}

SceneMetaData UserGenerator::GetUserPixels(std::uint16_t user) const {
    XnNodeHandle node = detail::LiveUsers(*this);
    // The module writes through the record's map description: it must be the
    // framework's full record, not a bare one with null parts.
    XnSceneMetaData* record = detail::RecordFor(*this, node, pixels);
    Clear(*record);
    // A refused call shows nothing, whatever the module wrote before it failed.
    if (xnGetUserPixels(node, user, record) != XN_STATUS_OK) {
        Clear(*record);
    }
    return detail::ToRecord(*record);
}

std::uint16_t UserGenerator::GetActiveJoints(std::span<SkeletonJoint> joints) const {
    RequireElements(joints, "joints");
    XnNodeHandle node = detail::LiveUsers(*this);
    const auto capacity =
        static_cast<XnUInt16>(std::min<std::size_t>(joints.size(), std::numeric_limits<XnUInt16>::max()));
    // On the stack for the framework's 24 joints.
    return FetchInto<12, XnSkeletonJoint>(joints, capacity, [node](XnSkeletonJoint* fetched, XnUInt16* count) {
        return xnEnumerateActiveJoints(node, fetched, count);
    });
}

void UserGenerator::SetJointActive(SkeletonJoint joint, bool active) {
    if (!IsJoint(joint)) {
        throw std::invalid_argument("joint is not a SkeletonJoint value");
    }
    detail::Check(xnSetJointActive(detail::LiveUsers(*this), FrameworkJoint(joint), FrameworkBool(active)));
}

std::optional<SkeletonJointTransform> UserGenerator::GetSkeletonJoint(std::uint16_t user, SkeletonJoint joint) const {
    XnNodeHandle node = detail::LiveUsers(*this);
    // Filled in place, in the caller's result: the framework writes the
    // leading position and orientation; the trailing Confidence is not part of
    // its record and stays 0.
    std::optional<SkeletonJointTransform> transform;
    if (IsJoint(joint) &&
        xnGetSkeletonJoint(node, user, FrameworkJoint(joint),
                           reinterpret_cast<XnSkeletonJointTransformation*>(&transform.emplace())) != XN_STATUS_OK) {
        transform.reset();
    }
    return transform;
}

std::optional<SkeletonJointOrientation> UserGenerator::GetSkeletonJointOrientation(std::uint16_t user,
                                                                                   SkeletonJoint joint) const {
    XnNodeHandle node = detail::LiveUsers(*this);
    // Filled in place, like the joint's transform.
    std::optional<SkeletonJointOrientation> orientation;
    if (IsJoint(joint) && xnGetSkeletonJointOrientation(
                              node, user, FrameworkJoint(joint),
                              reinterpret_cast<XnSkeletonJointOrientation*>(&orientation.emplace())) != XN_STATUS_OK) {
        orientation.reset();
    }
    return orientation;
}

}  // namespace Orvo::OpenNI
