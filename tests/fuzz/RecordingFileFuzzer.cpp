// The walk and check of a .oni file over any bytes: never a read outside
// them (AddressSanitizer), never an exception, and what it reports holds
// together: complete records lie one after another inside the file, a
// playable file is complete, and a refusal says why.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "recording/RecordingFile.hpp"

namespace {

using Orvo::OpenNI::detail::MemoryBytes;
using Orvo::OpenNI::detail::RecordingEnding;
using Orvo::OpenNI::detail::RecordingLayout;
using Orvo::OpenNI::Fuzzing::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryBytes bytes({data, size});
    const RecordingLayout layout = Orvo::OpenNI::detail::WalkRecording(bytes);
    std::uint64_t next = 24;
    for (const auto& record : layout.records) {
        Require(record.offset == next, "record " + std::to_string(record.number) + " does not follow the one before");
        Require(record.size >= 28 && record.size <= size - record.offset, "a record outside the file");
        next = record.offset + record.size;
    }
    Require(layout.completeEnd <= size && layout.dataEnd <= layout.completeEnd, "ends outside the file");
    const std::string why = Orvo::OpenNI::detail::WhyNotPlayable(layout);
    Require(why.empty() == layout.problem.empty(), "a problem without a reason, or the reverse");
    Require(why.empty() || layout.ending != RecordingEnding::Complete || !layout.problem.empty(), "inconsistent");
    Require(!why.empty() || layout.ending == RecordingEnding::Complete, "an incomplete file accepted");
    return 0;
}
