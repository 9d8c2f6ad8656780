// ROS 2 messages in CDR: little-endian, each value aligned to its size from
// the start of the message body (after the 4-byte encapsulation header), as
// ROS 2's middleware serialises them and as MCAP's "cdr" encoding holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FormatError.hpp"

namespace Orvo::Formats {

/// Writes one message. Sequences are their count (Count) followed by their
/// elements; fixed-size arrays are their elements alone.
class CdrWriter {
public:
    /// Starts with the little-endian CDR encapsulation header.
    CdrWriter();
    /// Reserves room for `bytes` more, for messages whose size is known.
    void Reserve(std::size_t bytes);

    void Bool(bool value) { U8(value ? 1 : 0); }
    void U8(std::uint8_t value);
    void U16(std::uint16_t value) { Put(value); }
    void I32(std::int32_t value) { Put(value); }
    void U32(std::uint32_t value) { Put(value); }
    void U64(std::uint64_t value) { Put(value); }
    void F32(float value) { Put(value); }
    void F64(double value) { Put(value); }
    /// A string: its length with the terminating NUL, its bytes, the NUL.
    void String(std::string_view text);
    /// The element count of a sequence. Throws std::length_error beyond 2^32 - 1.
    void Count(std::size_t count);
    /// A uint8[] sequence: count and bytes.
    void Bytes(std::span<const std::uint8_t> bytes);
    /// `count` bytes of a uint8[] sequence left for the caller to fill in,
    /// valid until the next write.
    std::span<std::uint8_t> BytesToFill(std::size_t count);
    /// A float64[N] array or the elements of a float64[] sequence.
    void F64s(std::span<const double> values);

    /// The message so far.
    [[nodiscard]] std::span<const std::uint8_t> Data() const noexcept { return bytes; }
    /// The message, leaving the writer empty.
    [[nodiscard]] std::vector<std::uint8_t> Take() noexcept;

private:
    template <typename T>
    void Put(T value);
    void Align(std::size_t size);

    std::vector<std::uint8_t> bytes;
};

/// Reads one message from elsewhere: every count and length is checked
/// against what is left before use, and anything wrong throws FormatError
/// naming what was being read and where.
class CdrReader {
public:
    /// Checks the encapsulation header: little-endian plain CDR only
    /// (big-endian data and other encodings are refused by name).
    explicit CdrReader(std::span<const std::uint8_t> message);

    bool Bool(const char* what);
    std::uint8_t U8(const char* what);
    std::int32_t I32(const char* what) { return Get<std::int32_t>(what); }
    std::uint32_t U32(const char* what) { return Get<std::uint32_t>(what); }
    float F32(const char* what) { return Get<float>(what); }
    double F64(const char* what) { return Get<double>(what); }
    /// A string of at most `maxLength` bytes, without NUL inside.
    std::string String(const char* what, std::size_t maxLength = 4096);
    /// A sequence count whose `elementSize`-byte elements fit in what is left.
    std::uint32_t Count(const char* what, std::size_t elementSize);
    /// A uint8[] sequence, as a view into the message.
    std::span<const std::uint8_t> Bytes(const char* what);
    /// `count` float64 values.
    std::vector<double> F64s(const char* what, std::size_t count);

    /// The bytes not read yet.
    [[nodiscard]] std::size_t Left() const noexcept { return message.size() - at; }

private:
    template <typename T>
    T Get(const char* what);
    void Align(std::size_t size, const char* what);
    void Need(std::size_t size, const char* what) const;

    std::span<const std::uint8_t> message;
    std::size_t at = 4;
};

}  // namespace Orvo::Formats
