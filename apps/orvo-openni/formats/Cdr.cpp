/*
 * Serialises and parses single CDR messages, writing into a growing vector and reading from a
 * borrowed span. Both sides align each multi-byte value to its own size, counted from the end of
 * the 4-byte encapsulation header. The writer pads with zeros; the reader skips padding after
 * checking that it is present. Every typed write goes through Put and every typed read through
 * Get. Strings and sequences start with a 32-bit count that Count checks on both sides.
 */
#include "Cdr.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Orvo::Formats {

// Put and Get copy values in the host's own byte order, so they produce little-endian CDR only on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "CDR is written and read as the machine's byte order");

namespace {
// The encapsulation kinds: plain CDR, big- and little-endian.
constexpr std::uint8_t kCdrBigEndian = 0x00;
constexpr std::uint8_t kCdrLittleEndian = 0x01;
// Alignment counts from the body, after the header.
constexpr std::size_t kHeader = 4;
}  // namespace

CdrWriter::CdrWriter() : bytes{0x00, kCdrLittleEndian, 0x00, 0x00} {}

void CdrWriter::Reserve(std::size_t more) { bytes.reserve(bytes.size() + more); }

void CdrWriter::Align(std::size_t size) {
    // For example, with the header plus one U8 the vector is 5 bytes. A U32 then gives offset (5 -
    // 4) % 4 = 1, so 3 zero bytes are added and the value lands at bytes 8 to 11.
    const std::size_t offset = (bytes.size() - kHeader) % size;
    if (offset != 0) {
        bytes.resize(bytes.size() + size - offset, 0);
    }
}

template <typename T>
void CdrWriter::Put(T value) {
    Align(sizeof(T));
    const std::size_t at = bytes.size();
    // memcpy places the value byte for byte, whatever the vector's own alignment.
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The types the header's inline writers use.
template void CdrWriter::Put(std::uint16_t);
template void CdrWriter::Put(std::int32_t);
template void CdrWriter::Put(std::uint32_t);
template void CdrWriter::Put(std::uint64_t);
template void CdrWriter::Put(float);
template void CdrWriter::Put(double);

// Single bytes need no alignment, so U8 (and Bool through it) bypasses Put.
void CdrWriter::U8(std::uint8_t value) { bytes.push_back(value); }

void CdrWriter::String(std::string_view text) {
    // The NUL is counted and written. For example, "ab" becomes the count 3, then 'a', 'b', 0.
    Count(text.size() + 1);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
}

void CdrWriter::Count(std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a CDR sequence holds at most 2^32 - 1 elements");
    }
    U32(static_cast<std::uint32_t>(count));
}

void CdrWriter::Bytes(std::span<const std::uint8_t> data) {
    Count(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
}

// The resize may reallocate, so the returned span is only good until the next write to this
// writer.
std::span<std::uint8_t> CdrWriter::BytesToFill(std::size_t count) {
    Count(count);
    const std::size_t at = bytes.size();
    bytes.resize(at + count);
    return {bytes.data() + at, count};
}

void CdrWriter::F64s(std::span<const double> values) {
    for (const double value : values) {
        F64(value);
    }
}

// Swapping leaves the writer's vector empty, without even the encapsulation header.
std::vector<std::uint8_t> CdrWriter::Take() noexcept {
    std::vector<std::uint8_t> taken;
    taken.swap(bytes);
    return taken;
}

CdrReader::CdrReader(std::span<const std::uint8_t> data) : message(data) {
    if (message.size() < kHeader) {
        throw FormatError("the message is " + std::to_string(message.size()) +
                          " bytes, shorter than its 4-byte CDR header");
    }
    // Byte 0 must be 0, and byte 1 must name little- or big-endian plain CDR. Bytes 2 and 3 are
    // not examined.
    if (message[0] != 0x00 || (message[1] != kCdrLittleEndian && message[1] != kCdrBigEndian)) {
        throw FormatError("the message is not plain CDR (encapsulation " + std::to_string(message[0]) + "." +
                          std::to_string(message[1]) + ")");
    }
    if (message[1] == kCdrBigEndian) {
        throw FormatError("the message is big-endian CDR, which is not supported");
    }
}

void CdrReader::Need(std::size_t size, const char* what) const {
    if (size > Left()) {
        throw FormatError(std::string("the message ends inside ") + what + " (at byte " + std::to_string(at) +
                          ", " + std::to_string(size) + " bytes needed, " + std::to_string(Left()) + " left)");
    }
}

void CdrReader::Align(std::size_t size, const char* what) {
    // Same rule as the writer's Align, but the skipped padding must lie inside the message or Need
    // throws.
    const std::size_t offset = (at - kHeader) % size;
    if (offset != 0) {
        Need(size - offset, what);
        at += size - offset;
    }
}

template <typename T>
T CdrReader::Get(const char* what) {
    Align(sizeof(T), what);
    // Alignment comes first, so Need checks the value's bytes from where the value really starts.
    Need(sizeof(T), what);
    T value{};
    std::memcpy(&value, message.data() + at, sizeof(T));
    at += sizeof(T);
    return value;
}

template std::int32_t CdrReader::Get(const char*);
template std::uint32_t CdrReader::Get(const char*);
template float CdrReader::Get(const char*);
template double CdrReader::Get(const char*);

std::uint8_t CdrReader::U8(const char* what) {
    Need(1, what);
    return message[at++];
}

bool CdrReader::Bool(const char* what) {
    const std::uint8_t value = U8(what);
    if (value > 1) {
        throw FormatError(std::string(what) + " is " + std::to_string(value) + ", not a boolean");
    }
    return value == 1;
}

std::string CdrReader::String(const char* what, std::size_t maxLength) {
    const std::uint32_t length = U32(what);
    // The length counts the terminating NUL; some writers leave out an empty string's.
    if (length == 0) {
        return {};
    }
    // This test runs before Need, so a huge claimed length is refused by the cap without touching
    // the data. Subtracting 1 is safe because length is at least 1 here.
    if (length - 1 > maxLength) {
        throw FormatError(std::string(what) + " is " + std::to_string(length - 1) + " bytes long, more than the " +
                          std::to_string(maxLength) + " allowed");
    }
    Need(length, what);
    const auto* first = reinterpret_cast<const char*>(message.data() + at);
    // For example, the length 3 over "ab\0" passes both checks and yields "ab". A string that ends
    // in a non-NUL byte, or that holds an inner NUL, is refused.
    if (first[length - 1] != '\0') {
        throw FormatError(std::string(what) + " does not end in a NUL");
    }
    std::string text(first, length - 1);
    if (text.find('\0') != std::string::npos) {
        throw FormatError(std::string(what) + " holds a NUL character");
    }
    at += length;
    return text;
}

std::uint32_t CdrReader::Count(const char* what, std::size_t elementSize) {
    const std::uint32_t count = U32(what);
    // Elements may need padding before them, never more than they are long.
    if (elementSize != 0 && count > Left() / elementSize) {
        throw FormatError(std::string(what) + " counts " + std::to_string(count) + " elements of " +
                          std::to_string(elementSize) + " bytes, but only " + std::to_string(Left()) +
                          " bytes are left");
    }
    return count;
}

std::span<const std::uint8_t> CdrReader::Bytes(const char* what) {
    const std::uint32_t count = Count(what, 1);
    // Count with 1-byte elements has already proved count is no more than Left(), so the subspan
    // stays inside the message. The result is a view into the caller's data, not a copy.
    const std::span<const std::uint8_t> bytes = message.subspan(at, count);
    at += count;
    return bytes;
}

std::vector<double> CdrReader::F64s(const char* what, std::size_t count) {
    std::vector<double> values;
    Align(8, what);
    // The space for all values is checked once, before the reserve, so a wrong count allocates
    // nothing. After the Align(8) above, each value's own Align adds no padding because the
    // doubles are contiguous.
    Need(count * sizeof(double), what);
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(F64(what));
    }
    return values;
}

}  // namespace Orvo::Formats
