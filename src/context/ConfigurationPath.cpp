#include "context/ConfigurationPath.hpp"

#include <XnStatusCodes.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "errors/Check.hpp"
#include "recording/Files.hpp"

namespace Orvo::OpenNI::detail {

namespace {

[[noreturn]] void ThrowEmbeddedNul(std::size_t position) {
    throw std::invalid_argument("configuration path: a NUL character at position " + std::to_string(position) +
                                " would cut the path short");
}

[[noreturn]] void ThrowUnrepresentable(wchar_t c, std::size_t position) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(static_cast<std::uint32_t>(c)));
    throw std::invalid_argument("configuration path: the character " + std::string(code) + " at position " +
                                std::to_string(position) + " has no exact form in the current locale's encoding");
}

std::string_view WithoutNul(std::string_view path) {
    if (const std::size_t nul = path.find('\0'); nul != std::string_view::npos) {
        ThrowEmbeddedNul(nul);
    }
    return path;
}

// The current locale's (LC_CTYPE) bytes for `text`, or std::invalid_argument.
// Converting back must give the same text: an encoding that maps two
// characters to the same bytes would otherwise open another file unnoticed.
std::string ExactMultibyte(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\0') {
            ThrowEmbeddedNul(i);
        }
        // Surrogates and values beyond U+10FFFF are no characters: refused in
        // every locale (glibc's UTF-8 writes the latter in forms of its own
        // and reads them back, so the round trip below would let them by).
        const std::uint32_t code = std::char_traits<wchar_t>::to_int_type(text[i]);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            ThrowUnrepresentable(text[i], i);
        }
        // No bytes for a character that is not NUL: the encoding drops it
        // (glibc's ASCII does so with the tag characters).
        const std::size_t written = std::wcrtomb(buffer, text[i], &state);
        if (written == static_cast<std::size_t>(-1) || written == 0) {
            ThrowUnrepresentable(text[i], i);
        }
        out.append(buffer, written);
    }
    // Back to the initial shift state, so that the terminating zero is read as one.
    const std::size_t tail = std::wcrtomb(buffer, L'\0', &state);
    if (tail != static_cast<std::size_t>(-1) && tail > 1) {
        out.append(buffer, tail - 1);
    }

    std::mbstate_t back{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = L'\0';
        const std::size_t read = std::mbrtowc(&c, out.data() + at, out.size() - at, &back);
        if (read == 0 || read > out.size() - at || c != text[i]) {
            ThrowUnrepresentable(text[i], i);
        }
        at += read;
    }
    return out;
}

// Refuses what the loader cannot read safely, the way it would refuse a file
// it cannot open. A path that names nothing is left to the framework, whose
// word for it ("File not found!") is already the right one.
void RefuseUnreadable(const char* path) {
    struct stat named {};
    if (::stat(path, &named) != 0) {
        return;
    }
    // Opening a device can do something (rewind a tape, arm a watchdog): only
    // regular files are opened, and without blocking in case one became a FIFO.
    if (!S_ISREG(named.st_mode)) {
        ThrowStatus(XN_STATUS_CORRUPT_FILE);
    }
    const FileDescriptor file = OpenForReading(path, O_NONBLOCK);
    if (file.Get() < 0) {
        ThrowStatus(XN_STATUS_CORRUPT_FILE);
    }
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ThrowStatus(XN_STATUS_CORRUPT_FILE);
    }
}

// `bytes` holds no NUL: it is the whole path.
StringToCharPtr Checked(const std::string& bytes) {
    RefuseUnreadable(bytes.c_str());
    return StringToCharPtr(std::string_view(bytes));
}

}  // namespace

StringToCharPtr ConfigurationPath(const char* path) {
    if (path != nullptr) {
        RefuseUnreadable(path);
    }
    return StringToCharPtr(path);
}

StringToCharPtr ConfigurationPath(std::string_view path) {
    return Checked(std::string(WithoutNul(path)));
}

StringToCharPtr ConfigurationPath(const wchar_t* path) {
    if (path == nullptr) {
        return StringToCharPtr(static_cast<const char*>(nullptr));
    }
    return Checked(ExactMultibyte(path));
}

StringToCharPtr ConfigurationPath(std::wstring_view path) {
    return Checked(ExactMultibyte(path));
}

}  // namespace Orvo::OpenNI::detail
