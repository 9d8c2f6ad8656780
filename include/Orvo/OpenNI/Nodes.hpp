// Production nodes: the node and generator base, depth, image and scene.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Errors.hpp"
#include "Orvo/OpenNI/Frames.hpp"
#include "Orvo/OpenNI/Records.hpp"

struct XnInternalNodeData;
struct XnDepthMetaData;
struct XnImageMetaData;
struct XnSceneMetaData;

namespace Orvo::OpenNI {

/// A framework capability. Each value is one bit, but the query takes exactly one.
enum class Capability : std::int32_t {
    AlternativeViewPoint = 1,
    Cropping = 2,
    ErrorState = 4,
    ExtendedSerialization = 8,
    FrameSync = 16,
    LockAware = 32,
    Mirror = 64,
    UserPoseDetection = 128,
    UserSkeleton = 256,
    UserPosition = 512,
};

namespace detail {

/// The address of the framework metadata record of one framework node, found
/// in the node's Context on first use and remembered by this node object.
/// The record belongs to the framework node (every object of that node shares
/// it) and lives until the Context is disposed; copies remember the same one.
template <typename Record>
class CachedRecord {
public:
    CachedRecord() = default;
    CachedRecord(const CachedRecord& other) noexcept : record(other.Get()) {}
    CachedRecord& operator=(const CachedRecord& other) noexcept {
        record.store(other.Get(), std::memory_order_release);
        return *this;
    }
    ~CachedRecord() = default;
    // A move is a copy: the record belongs to the framework node, not to either object.
    CachedRecord(CachedRecord&& other) noexcept : record(other.Get()) {}
    CachedRecord& operator=(CachedRecord&& other) noexcept {
        record.store(other.Get(), std::memory_order_release);
        return *this;
    }

    [[nodiscard]] Record* Get() const noexcept { return record.load(std::memory_order_acquire); }
    void Set(Record* found) const noexcept { record.store(found, std::memory_order_release); }

private:
    mutable std::atomic<Record*> record{nullptr};
};

}  // namespace detail

/// Root of the node classes: one framework node and the Context it belongs to.
///
/// Node objects are cheap handles: copies and the results of several Find()
/// calls act on the same framework node. The framework owns the node; it lives
/// until its Context is disposed, after which every operation on the node
/// throws std::runtime_error instead of reaching the freed node.
class Node {
public:
    /// True when the node supports `oneOfCapability`; false without asking the
    /// framework for a value that is not exactly one Capability.
    [[nodiscard]] bool IsCapabilitySupported(Capability oneOfCapability) const;

protected:
    Node() = default;
    /// A handle of the framework node `handle` of `context`.
    Node(std::shared_ptr<Context> context, XnInternalNodeData* handle) noexcept
        : _(handle), context(std::move(context)) {}
    ~Node() = default;
    /// Copies are handles of the same framework node.
    Node(const Node&) = default;
    /// Becomes a handle of the node that `other` handles.
    Node& operator=(const Node&) = default;
    /// Takes over `other`'s node; a moved-from node keeps no handle (a node
    /// with a handle has its context).
    Node(Node&& other) noexcept : _(std::exchange(other._, nullptr)), context(std::move(other.context)) {}
    /// Takes over `other`'s node, as the move constructor does.
    Node& operator=(Node&& other) noexcept {
        if (this != &other) {
            _ = std::exchange(other._, nullptr);
            context = std::move(other.context);
        }
        return *this;
    }

private:
    friend struct detail::Access;
    XnInternalNodeData* _ = nullptr;
    std::shared_ptr<Context> context;
};

/// A node that generates data: waiting, map output mode and viewpoint.
///
/// Like Node, it is only ever part of a concrete node object: it cannot be
/// made, copied or moved on its own, so a concrete node cannot be sliced into
/// a Generator that would outlive its checks.
class Generator : public Node {
public:
    /// Waits until this node has new data and updates all nodes; the
    /// framework's status is returned, never thrown. An update of the
    /// Context: see Context for threads and disposal during it.
    Status Wait();
    /// The current resolution and frame rate.
    [[nodiscard]] OpenNI::MapOutputMode MapOutputMode() const;
    /// Sets the resolution and frame rate; std::runtime_error with the status text when the framework refuses.
    void SetMapOutputMode(const OpenNI::MapOutputMode& mode);
    /// The output modes the node can be set to, in the framework's order
    /// (empty when it lists none).
    [[nodiscard]] std::vector<OpenNI::MapOutputMode> SupportedMapOutputModes() const;
    /// Takes the viewpoint of `other`; null resets this generator's own viewpoint.
    void SetViewPoint(const Generator* other);
    /// True when this generator's viewpoint is that of `other`.
    [[nodiscard]] bool IsViewPointAs(const Generator& other) const;
    /// True when this generator can take the viewpoint of `other`.
    [[nodiscard]] bool IsViewPointSupported(const Generator& other) const;

protected:
    /// Node's constructors.
    using Node::Node;
    Generator() = default;
    ~Generator() = default;
    /// Copies are handles of the same framework node.
    Generator(const Generator&) = default;
    /// Becomes a handle of the node that `other` handles.
    Generator& operator=(const Generator&) = default;
    /// The same as a copy.
    Generator(Generator&&) noexcept = default;
    /// The same as a copy.
    Generator& operator=(Generator&&) noexcept = default;
};

/// The depth node: 16-bit depth maps, their metadata, the field of view and
/// conversions between projective and real-world coordinates.
class DepthGenerator : public Generator {
public:
    /// Creates a new depth node in `context`.
    explicit DepthGenerator(const std::shared_ptr<Context>& context);
    /// The depth node that `context` already holds.
    [[nodiscard]] static DepthGenerator Find(std::shared_ptr<Context> context);

    /// The framework's current depth map (null when it has none).
    [[nodiscard]] const std::uint16_t* Map() const;
    /// The current frame's metadata. Map points at the frame's map description
    /// (an XnMapMetaData) in a record that belongs to the framework node:
    /// every object of this node shares it, and it is valid until the next
    /// MetaData() of this node (through any object) or the Context's disposal.
    /// Data points at the framework's depth pixels, valid until the next update.
    /// Concurrent MetaData() calls of one node write the same record: make them
    /// from one thread at a time. Throws std::bad_alloc when the framework
    /// cannot make the record (on the node's first read).
    [[nodiscard]] DepthMetaData MetaData() const;
    /// The horizontal and vertical field of view, in radians.
    [[nodiscard]] OpenNI::FieldOfView FieldOfView() const;
    /// A view of the current depth frame (Frames.hpp says how long it is valid).
    [[nodiscard]] DepthFrame Frame() const;

    /// Converts the first `count` points in place into `realWorldPoints`.
    /// Throws std::invalid_argument for a negative count or an array shorter
    /// than the count, std::out_of_range for an empty array (an empty span or
    /// std::vector, whatever its data(): C++ has no null array); a failure of
    /// the framework is not reported.
    void ConvertProjectiveToRealWorld(std::span<const Vector3> projectivePoints, std::int32_t count,
                                      std::span<Vector3> realWorldPoints) const;
    /// The reverse conversion, with the same checks.
    void ConvertRealWorldToProjective(std::span<const Vector3> realWorldPoints, std::int32_t count,
                                      std::span<Vector3> projectivePoints) const;

protected:
    /// A handle of the depth node `depthGenerator` of `context`.
    DepthGenerator(std::shared_ptr<Context> context, XnInternalNodeData* depthGenerator) noexcept
        : Generator(std::move(context), depthGenerator) {}

private:

    detail::CachedRecord<XnDepthMetaData> metaData;
};

/// The image node that a context holds (made from a configuration file, say).
class ImageGenerator : public Generator {
public:
    /// The image node that `context` already holds; no node is created.
    explicit ImageGenerator(const std::shared_ptr<Context>& context);
    /// The same as the constructor.
    [[nodiscard]] static ImageGenerator Find(std::shared_ptr<Context> context);

    /// The framework's current image buffer (null when it has none).
    [[nodiscard]] const std::uint8_t* Map() const;
    /// A view of the current image frame, in the node's pixel format
    /// (Frames.hpp says how long it is valid). It comes from a record of the
    /// framework node, as DepthGenerator::MetaData() describes.
    [[nodiscard]] ImageFrame Frame() const;

protected:
    /// A handle of the image node `imageGenerator` of `context`.
    ImageGenerator(std::shared_ptr<Context> context, XnInternalNodeData* imageGenerator) noexcept
        : Generator(std::move(context), imageGenerator) {}

private:

    detail::CachedRecord<XnImageMetaData> metaData;
};

/// A new scene analyzer node: floor plane, label map and scene metadata.
class SceneAnalyzer : public Node {
public:
    /// `errors` (may be null or disposed) receives what the framework records.
    explicit SceneAnalyzer(const std::shared_ptr<Context>& context, ErrorCollection* errors = nullptr);

    /// The floor plane; absent when the framework cannot give one.
    [[nodiscard]] std::optional<PositionNormal> Floor() const;
    /// The current frame's metadata, in a record of the framework node as
    /// DepthGenerator::MetaData() describes; Labels points at the framework's labels.
    [[nodiscard]] SceneMetaData MetaData() const;
    /// The framework's current label map (null when it has none).
    [[nodiscard]] const std::uint16_t* LabelMap() const;
    /// A view of the current label frame (Frames.hpp says how long it is
    /// valid), made from the record that MetaData() fills.
    [[nodiscard]] LabelFrame Frame() const;

private:
    detail::CachedRecord<XnSceneMetaData> metaData;
};

}  // namespace Orvo::OpenNI
