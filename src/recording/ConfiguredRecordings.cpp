/*
 * Finds the recordings that an XML configuration names, and opens each one that exists so it can
 * be checked before the framework's loader plays it. CheckConfiguredRecordings reads the whole
 * file and passes it to RecordingsNamedIn. That function walks the tags with a stack of open
 * element names and collects the decoded `file` attributes of qualifying Recording elements.
 * Decoded and AppendUtf8 turn entity and numeric character references into UTF-8 text. Each name
 * that resolves to an existing entry is opened by OpenPlayableRecording, and the descriptors are
 * returned in order.
 */
#include "recording/ConfiguredRecordings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "recording/Files.hpp"
#include "recording/RecordingFile.hpp"

namespace Orvo::OpenNI::detail {

namespace {

// These are the four whitespace characters XML allows between names and attributes.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// `code` in UTF-8, as the framework's loader writes a character reference.
void AppendUtf8(std::string& out, std::uint32_t code) {
    // Picks the UTF-8 length from the code point. For example, 0xE9 is under 0x800, so it becomes
    // 0xC3 0xA9: 0xC0 | 3, then 0x80 | 0x29. The caller keeps codes at or below 0x10FFFF, so four
    // bytes is the most written.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6U));
        out += static_cast<char>(0x80 | (code & 0x3FU));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12U));
        out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (code & 0x3FU));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18U));
        out += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
        out += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
        out += static_cast<char>(0x80 | (code & 0x3FU));
    }
}

/// An attribute's value with its entity and character references decoded;
/// an unknown or malformed one stays as written.
std::string Decoded(std::string_view value) {
    struct Named {
        std::string_view entity;
        char character;
    };
    // These are the five predefined XML entities; any other named entity is copied unchanged.
    constexpr Named kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] != '&') {
            out += value[i++];
            continue;
        }
        const std::string_view rest = value.substr(i);
        bool done = false;
        for (const Named& named : kNamed) {
            if (rest.starts_with(named.entity)) {
                out += named.character;
                i += named.entity.size();
                done = true;
                break;
            }
        }
        // `end` is the first ';' after the '&', and only the numeric branch uses it. The check
        // `end > 2` requires at least one character after "&#", so "&#;" is kept as written.
        const std::size_t end = rest.find(';');
        if (!done && rest.starts_with("&#") && end != std::string_view::npos && end > 2) {
            const bool hex = rest[2] == 'x' || rest[2] == 'X';
            // Takes the digits between the "&#" or "&#x" prefix and the ';'. For example, "&#x41;"
            // yields hex digits "41" and "&#65;" yields decimal digits "65"; both decode to 'A'.
            const std::string_view digits = rest.substr(hex ? 3 : 2, end - (hex ? 3 : 2));
            std::uint32_t code = 0;
            bool valid = !digits.empty();
            for (const char c : digits) {
                int digit = -1;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                }
                // Once `code` passes 0x10FFFF, or a non-digit appears, `valid` stays false and
                // accumulation stops. The later check catches a final digit that pushes the code
                // over the limit, and it also refuses "&#0;".
                valid = valid && digit >= 0 && code <= 0x10FFFF;
                code = valid ? code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit) : code;
            }
            if (valid && code != 0 && code <= 0x10FFFF) {
                AppendUtf8(out, code);
                i += end + 1;
                done = true;
            }
        }
        // An '&' that starts no recognised reference is copied alone. Scanning resumes at the next
        // character, so "&foo;" survives intact.
        if (!done) {
            out += value[i++];
        }
    }
    return out;
}

/// Reads the configuration's bytes; nothing when it cannot (the framework
/// then reports the file).
bool ReadWhole(const char* path, std::string& out) {
    // O_NONBLOCK keeps opening a FIFO from blocking, which POSIX guarantees for read-only opens. A
    // failed open or read returns false, and the caller then discards whatever was appended.
    const FileDescriptor file = OpenForReading(path, O_NONBLOCK);
    if (file.Get() < 0) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        // Reads until end of file. EINTR is retried, and any other error gives up.
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::vector<std::string> RecordingsNamedIn(std::string_view xml) {
    std::vector<std::string> files;
    // These are views into `xml`, valid only while the caller's text lives. A closing tag pops one
    // entry without comparing names.
    std::vector<std::string_view> open;  // the elements the scan is inside
    // Skips a leading UTF-8 byte order mark.
    std::size_t at = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // Moves past `end`, or to the end of the text when it is missing. An unterminated comment or
    // section therefore ends the outer loop.
    const auto skipPast = [&](std::string_view end) {
        const std::size_t found = xml.find(end, at);
        at = found == std::string_view::npos ? xml.size() : found + end.size();
    };
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            if (!open.empty()) {
                open.pop_back();
            }
            skipPast(">");
        } else {
            ++at;
            const std::size_t nameStart = at;
            while (at < xml.size() && !IsSpace(xml[at]) && xml[at] != '/' && xml[at] != '>') {
                ++at;
            }
            const std::string_view name = xml.substr(nameStart, at - nameStart);
            // Counts only a Recording whose two enclosing open elements are exactly OpenNI, then
            // ProductionNodes. For example, <OpenNI><ProductionNodes><Recording file="a.oni"/>
            // matches, while a Recording nested one level deeper does not.
            const bool recording =
                name == "Recording" && open.size() == 2 && open[0] == "OpenNI" && open[1] == "ProductionNodes";
            bool closed = false;
            for (;;) {
                while (at < xml.size() && IsSpace(xml[at])) {
                    ++at;
                }
                // A tag that runs off the end of the text stops the scan and returns the names
                // found so far.
                if (at >= xml.size()) {
                    return files;
                }
                if (xml[at] == '>') {
                    ++at;
                    break;
                }
                // A '/' inside the tag marks it as self-closing, so the element is not pushed onto
                // the open stack.
                if (xml[at] == '/') {
                    closed = true;
                    ++at;
                    continue;
                }
                const std::size_t attributeStart = at;
                while (at < xml.size() && !IsSpace(xml[at]) && xml[at] != '=' && xml[at] != '>' && xml[at] != '/') {
                    ++at;
                }
                const std::string_view attribute = xml.substr(attributeStart, at - attributeStart);
                while (at < xml.size() && IsSpace(xml[at])) {
                    ++at;
                }
                if (at >= xml.size() || xml[at] != '=') {
                    continue;  // an attribute without a value: the loader refuses the document
                }
                ++at;
                while (at < xml.size() && IsSpace(xml[at])) {
                    ++at;
                }
                // An unquoted value cannot be followed reliably, so the scan stops here.
                if (at >= xml.size() || (xml[at] != '"' && xml[at] != '\'')) {
                    return files;
                }
                const char quote = xml[at++];
                // The value ends at the next matching quote, so the other quote character may
                // appear inside it.
                const std::size_t valueEnd = xml.find(quote, at);
                if (valueEnd == std::string_view::npos) {
                    return files;
                }
                if (recording && attribute == "file") {
                    files.push_back(Decoded(xml.substr(at, valueEnd - at)));
                }
                at = valueEnd + 1;
            }
            // Only start tags that are not self-closing are pushed; their names stay views into
            // `xml`.
            if (!closed) {
                open.push_back(name);
            }
        }
    }
    return files;
}

// A null path or an unreadable file gives an empty list and leaves the error to the framework.
std::vector<FileDescriptor> CheckConfiguredRecordings(const char* configPath) {
    std::vector<FileDescriptor> checked;
    std::string xml;
    if (configPath == nullptr || !ReadWhole(configPath, xml)) {
        return checked;
    }
    for (const std::string& file : RecordingsNamedIn(xml)) {
        std::error_code error;
        // The std::error_code overloads do not throw. The first test requires an entry at the name
        // itself, and the second requires that following links reaches something, so a dangling
        // link is skipped.
        if (file.empty() || !std::filesystem::exists(std::filesystem::symlink_status(file, error)) ||
            !std::filesystem::exists(file, error)) {
            continue;  // the framework reports what it cannot find
        }
        // If OpenPlayableRecording throws, the descriptors already collected are closed as the
        // vector unwinds.
        checked.push_back(OpenPlayableRecording(file));
    }
    return checked;
}

}  // namespace Orvo::OpenNI::detail
