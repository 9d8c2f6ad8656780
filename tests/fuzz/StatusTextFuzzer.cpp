// The status text of any 32-bit status, with the real framework's
// descriptions: success throws nothing; every other status throws exactly
// std::runtime_error whose message is "%08X: " and the framework's description.
#include <XnOpenNI.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "FuzzCheck.hpp"
#include "Orvo/OpenNI/Context.hpp"

using Orvo::OpenNI::Context;
using Orvo::OpenNI::Status;
using Orvo::OpenNI::Fuzzing::Fail;
using Orvo::OpenNI::Fuzzing::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t status = 0;
    std::memcpy(&status, data, size < sizeof status ? size : sizeof status);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X: ", status);
    try {
        Context::Check(static_cast<Status>(status));
    } catch (const std::exception& e) {
        Require(status != 0, "success threw");
        Require(typeid(e) == typeid(std::runtime_error), std::string("threw ") + typeid(e).name());
        const char* description = xnGetStatusString(status);
        const std::string expected = digits + std::string(description != nullptr ? description : "");
        Require(e.what() == expected, std::string("\"") + e.what() + "\", expected \"" + expected + "\"");
        return 0;
    } catch (...) {
        Fail(std::string("status ") + digits + "threw something that is not a std::exception");
    }
    Require(status == 0, std::string("status ") + digits + "threw nothing");
    return 0;
}
