// The general number form of any float and double bit pattern against glibc's
// "%.*G" with the same digit limit, with both a full stop and a comma as the
// decimal point. The text must also fit the capacity the callers size their
// buffers by: it is written into a heap block of exactly that size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.hpp"
#include "GeneralNumberReference.hpp"
#include "records/GeneralNumber.hpp"

namespace {

using Orvo::OpenNI::detail::GeneralNumberCapacity;
using Orvo::OpenNI::detail::NumberSymbols;
using Orvo::OpenNI::detail::WriteGeneralNumber;
using Orvo::OpenNI::Fuzzing::Require;
using Orvo::OpenNI::Testing::ReferenceGeneralNumber;

template <typename Float>
void Check(Float value, int digits) {
    for (const char point : {'.', ','}) {
        const auto out = std::make_unique<char[]>(GeneralNumberCapacity);
        const char* end = WriteGeneralNumber(out.get(), value, NumberSymbols{point});
        const std::string ours(out.get(), static_cast<std::size_t>(end - out.get()));
        const std::string expected = ReferenceGeneralNumber(static_cast<double>(value), digits, point);
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", static_cast<double>(value));
        Require(ours == expected, std::string(hex) + ": \"" + ours + "\", reference \"" + expected + "\"");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Missing bytes are zero, so short inputs still reach both widths.
    std::uint8_t bytes[12] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    float single;
    double wide;
    float second;
    std::memcpy(&single, bytes, sizeof single);
    std::memcpy(&wide, bytes, sizeof wide);
    std::memcpy(&second, bytes + 8, sizeof second);
    Check(single, 7);
    Check(second, 7);
    Check(wide, 15);
    return 0;
}
