#include <XnOpenNI.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>

#include "Access.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "nodes/Lookup.hpp"
#include "nodes/MetaData.hpp"

namespace Orvo::OpenNI {

namespace {

using ConvertFunction = XnStatus (*)(XnNodeHandle, XnUInt32, const XnPoint3D*, XnPoint3D*);

/// Refuses the arguments of a conversion, as Convert found them. One cold
/// call for both refusals: with a throw on each path GCC gave every
/// conversion a stack frame.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowPoints(std::int32_t count, std::size_t shorter) {
    if (count < 0 || shorter < static_cast<std::size_t>(count)) {
        throw std::invalid_argument("a point array is shorter than the count, or the count is negative");
    }
    throw std::out_of_range("a point array is empty");
}

/// Both conversions: every argument is checked before the framework is asked,
/// and the framework's status is not reported. C++ has no null array: an
/// empty span (an empty std::vector included) is an empty array. Only the
/// shorter array matters: the count must fit it, and it must not be empty.
void Convert(ConvertFunction convert, const Node& node, std::span<const Vector3> source, std::int32_t count,
             std::span<Vector3> destination) {
    const std::size_t shorter = std::min(source.size(), destination.size());
    // A negative count becomes a size no array reaches.
    if (shorter < static_cast<std::size_t>(count) || shorter == 0) [[unlikely]] {
        ThrowPoints(count, shorter);
    }
    (void)convert(detail::Access::Live(node), static_cast<XnUInt32>(count),
                  reinterpret_cast<const XnPoint3D*>(source.data()), reinterpret_cast<XnPoint3D*>(destination.data()));
}

}  // namespace

DepthGenerator::DepthGenerator(const std::shared_ptr<Context>& context)
    : Generator(context, detail::CreateNode(xnCreateDepthGenerator, context, nullptr)) {}

DepthGenerator DepthGenerator::Find(std::shared_ptr<Context> context) {
    XnNodeHandle node = detail::FindNode(context, XN_NODE_TYPE_DEPTH);
    return DepthGenerator(std::move(context), node);
}

const std::uint16_t* DepthGenerator::Map() const {
    return xnGetDepthMap(detail::Access::Live(*this));
}

DepthMetaData DepthGenerator::MetaData() const {
    XnNodeHandle node = detail::Access::Live(*this);
    XnDepthMetaData* record = detail::RecordFor(*this, node, metaData);
    xnGetDepthMetaData(node, record);
    return detail::ToRecord(*record);
}

FieldOfView DepthGenerator::FieldOfView() const {
    // Handed over zeroed: a module that reports success without writing shows zeros, not garbage.
    XnFieldOfView fieldOfView{};
    detail::Check(xnGetDepthFieldOfView(detail::Access::Live(*this), &fieldOfView));
    return {fieldOfView.fHFOV, fieldOfView.fVFOV};
}

void DepthGenerator::ConvertProjectiveToRealWorld(std::span<const Vector3> projectivePoints, std::int32_t count,
                                                  std::span<Vector3> realWorldPoints) const {
    Convert(xnConvertProjectiveToRealWorld, *this, projectivePoints, count, realWorldPoints);
}

void DepthGenerator::ConvertRealWorldToProjective(std::span<const Vector3> realWorldPoints, std::int32_t count,
                                                  std::span<Vector3> projectivePoints) const {
    Convert(xnConvertRealWorldToProjective, *this, realWorldPoints, count, projectivePoints);
}

}  // namespace Orvo::OpenNI
