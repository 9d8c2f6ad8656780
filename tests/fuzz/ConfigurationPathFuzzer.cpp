// Configuration paths as bytes and as wide texts, through the fake framework.
// Each input is either refused with the documented error or reaches
// xnInitFromXmlFile exactly; what is expected is worked out here independently
// (an own UTF-8 encoder, the file system seen through std::filesystem).
//
// Input: one control byte, then the path.
//   bits 0-1  the constructor: const char*, std::string, const wchar_t*, std::wstring
//   bit  2    LC_CTYPE: "C" (ASCII) or "C.UTF-8"
//   bits 3-4  wide texts only: the path's bytes as 8-bit, 16-bit, 32-bit or 8-bit units
// The harness runs inside a folder holding a regular file, a directory, a
// FIFO, links to them and an unreadable file (ScratchPaths.hpp), so that short
// relative paths name each kind.
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "FakeOpenNI.hpp"
#include "FuzzCheck.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "ScratchPaths.hpp"

namespace {

using Orvo::OpenNI::Context;
using Orvo::OpenNI::Fuzzing::Fail;
using Orvo::OpenNI::Fuzzing::Require;
using Orvo::OpenNI::Testing::FakeHandle;
using Orvo::OpenNI::Testing::FakeOpenNI;
using Orvo::OpenNI::Testing::ScratchPaths;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::Return;

constexpr XnStatus CorruptFile = 0x10014;
constexpr const char* CorruptFileText = "00010014: The file is corrupted!";

struct Harness {
    ScratchPaths paths;
    // Google Mock's registry is gone by the time objects made before it are
    // destroyed at exit: the fake is made once and never destroyed.
    FakeOpenNI& fake = *new ::testing::NiceMock<FakeOpenNI>;
    std::optional<std::string> reached;

    Harness() {
        ::testing::Mock::AllowLeak(&fake);
        if (::chdir(paths.Folder().c_str()) != 0) {
            Fail("cannot enter the scratch folder");
        }
        ON_CALL(fake, xnGetStatusString(CorruptFile)).WillByDefault(Return("The file is corrupted!"));
        ON_CALL(fake, xnInitFromXmlFile(_, _, _))
            .WillByDefault(Invoke([this](const XnChar* path, XnContext** context, XnEnumerationErrors*) {
                Require(path != nullptr, "a null path reached the framework");
                reached = path;
                *context = FakeHandle<XnContext>(1);
                return XN_STATUS_OK;
            }));
    }
};

// Made once the fuzzer starts; destroyed at its exit, which removes the folder.
std::optional<Harness> harness;

// What the library must do with a text: hand over these bytes, or refuse it
// with std::invalid_argument and this message.
struct Conversion {
    std::string bytes;
    std::optional<std::string> invalid;
};

std::string NulAt(std::size_t position) {
    return "configuration path: a NUL character at position " + std::to_string(position) + " would cut the path short";
}

std::string UnrepresentableAt(std::uint32_t code, std::size_t position) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", code);
    return "configuration path: the character " + std::string(name) + " at position " + std::to_string(position) +
           " has no exact form in the current locale's encoding";
}

void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

Conversion FromWide(const std::wstring& text, bool utf8) {
    Conversion result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c == 0) {
            result.invalid = NulAt(i);
            return result;
        }
        const bool character = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (!character || (!utf8 && c >= 0x80)) {
            result.invalid = UnrepresentableAt(c, i);
            return result;
        }
        AppendUtf8(result.bytes, c);  // ASCII is its own UTF-8
    }
    return result;
}

std::wstring Units(const std::uint8_t* data, std::size_t size, int width) {
    std::wstring text;
    for (std::size_t i = 0; i + static_cast<std::size_t>(width) <= size; i += static_cast<std::size_t>(width)) {
        std::uint32_t unit = 0;
        std::memcpy(&unit, data + i, static_cast<std::size_t>(width));  // little-endian
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

/// Whether the library may refuse `bytes` as something its loader cannot read:
/// it names something that is not a regular file, or one that cannot be read.
bool MayBeRefused(const std::string& bytes) {
    std::error_code error;
    const auto type = std::filesystem::status(std::filesystem::path(bytes), error).type();
    if (error || type == std::filesystem::file_type::not_found) {
        return false;  // names nothing: the framework says so itself
    }
    return type != std::filesystem::file_type::regular || ::access(bytes.c_str(), R_OK) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness.emplace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const int form = control & 3;
    const bool utf8 = (control & 4) != 0;
    constexpr int Widths[4] = {1, 2, 4, 1};
    const int width = Widths[(control >> 3) & 3];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (std::setlocale(LC_CTYPE, utf8 ? "C.UTF-8" : "C") == nullptr) {
        Fail("C.UTF-8 is built into glibc");
    }

    Conversion expected;
    std::wstring wide;
    if (form <= 1) {
        expected.bytes = form == 0 ? std::string(bytes.c_str()) : bytes;
        if (const std::size_t nul = expected.bytes.find('\0'); nul != std::string::npos) {
            expected.invalid = NulAt(nul);
        }
    } else {
        wide = Units(data + 1, size - 1, width);
        if (form == 2) {
            wide = std::wstring(wide.c_str());
        }
        expected = FromWide(wide, utf8);
    }

    harness->reached.reset();
    std::string thrown;
    const std::type_info* type = nullptr;
    try {
        switch (form) {
            case 0: {
                Context context(bytes.c_str());
                break;
            }
            case 1: {
                Context context(bytes);
                break;
            }
            case 2: {
                Context context(wide.c_str());
                break;
            }
            default: {
                Context context(wide);
                break;
            }
        }
    } catch (const std::exception& e) {
        thrown = e.what();
        type = &typeid(e);
    }

    if (expected.invalid) {
        Require(type != nullptr && *type == typeid(std::invalid_argument) && thrown == *expected.invalid,
                "expected std::invalid_argument \"" + *expected.invalid + "\", got \"" + thrown + "\"");
        Require(!harness->reached, "a refused text reached the framework");
    } else if (harness->reached) {
        Require(type == nullptr, "threw \"" + thrown + "\" after reaching the framework");
        Require(*harness->reached == expected.bytes,
                "reached as \"" + *harness->reached + "\", expected \"" + expected.bytes + "\"");
        Require(!MayBeRefused(expected.bytes), "\"" + expected.bytes + "\" reached the loader");
    } else {
        Require(type != nullptr && *type == typeid(std::runtime_error) && thrown == CorruptFileText,
                "neither reached nor refused with the status error: \"" + thrown + "\"");
        Require(MayBeRefused(expected.bytes), "\"" + expected.bytes + "\" was refused");
    }
    return 0;
}
