// The framework-allocated metadata records that nodes hand the framework to fill.
#pragma once

#include <XnOpenNI.h>

#include <cstdint>
#include <type_traits>

#include "Access.hpp"

namespace Orvo::OpenNI::detail {

/// Finds the framework node's metadata record for `node` through its Context,
/// making it, and remembers it in `cache`. Out of line: once per object, and
/// inline it gave every read a larger stack frame.
template <typename Record>
[[gnu::noinline, gnu::cold]] Record* FindRecord(const Node& node, XnNodeHandle handle,
                                                const CachedRecord<Record>& cache) {
    ContextState& state = Access::State(Access::ContextOf(node));
    Record* record = nullptr;
    if constexpr (std::is_same_v<Record, XnDepthMetaData>) {
        record = state.DepthRecord(handle);
    } else if constexpr (std::is_same_v<Record, XnImageMetaData>) {
        record = state.ImageRecord(handle);
    } else {
        record = state.SceneRecord(handle);
    }
    cache.Set(record);
    return record;
}

/// The framework node's metadata record for `node` (whose handle Live()
/// gave), as `cache` remembers it or its Context finds it, making it on first use.
template <typename Record>
Record* RecordFor(const Node& node, XnNodeHandle handle, const CachedRecord<Record>& cache) {
    Record* record = cache.Get();
    if (record == nullptr) [[unlikely]] {
        record = FindRecord(node, handle, cache);
    }
    return record;
}

/// The caller's view of a filled framework record: the addresses of its map
/// description and its pixels, and for depth the framework's maximum depth.
inline DepthMetaData ToRecord(const XnDepthMetaData& record) noexcept {
    DepthMetaData result;
    result.Map = reinterpret_cast<std::uintptr_t>(record.pMap);
    result.Data = reinterpret_cast<std::uintptr_t>(record.pData);
    result.Depth = record.nZRes;
    return result;
}

inline SceneMetaData ToRecord(const XnSceneMetaData& record) noexcept {
    SceneMetaData result;
    result.Map = reinterpret_cast<std::uintptr_t>(record.pMap);
    result.Labels = reinterpret_cast<std::uintptr_t>(record.pData);
    return result;
}

}  // namespace Orvo::OpenNI::detail
