#include "recording/Files.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace Orvo::OpenNI::detail {

namespace {

/// The kind of what `fileName` names; not_found when nothing is there.
std::filesystem::file_type KindOf(const std::string& fileName) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(fileName, error);
    if (error && status.type() != std::filesystem::file_type::not_found) {
        return std::filesystem::file_type::unknown;
    }
    return status.type();
}

}  // namespace

void CheckFileName(const std::string& fileName) {
    if (fileName.empty()) {
        throw std::invalid_argument("the file name is empty");
    }
    if (fileName.find('\0') != std::string::npos) {
        throw std::invalid_argument("the file name holds a NUL character");
    }
}

bool HasRecordingExtension(const std::string& fileName) {
    constexpr std::string_view extension = ".oni";
    if (fileName.size() < extension.size()) {
        return false;
    }
    return std::equal(extension.begin(), extension.end(), fileName.end() - extension.size(), fileName.end(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

std::string WhyNotWritable(const std::string& fileName) {
    switch (KindOf(fileName)) {
        case std::filesystem::file_type::regular:
        case std::filesystem::file_type::not_found:
            return {};
        case std::filesystem::file_type::directory:
            return "it is a folder";
        default:
            return "it is not a regular file";
    }
}

std::string WhyNotReadable(const std::string& fileName) {
    switch (KindOf(fileName)) {
        case std::filesystem::file_type::regular:
            return {};
        case std::filesystem::file_type::not_found:
            return "no such file";
        case std::filesystem::file_type::directory:
            return "it is a folder";
        default:
            return "it is not a regular file";
    }
}

void ThrowAboutFile(const char* doing, const std::string& fileName, const std::string& why) {
    throw std::runtime_error(std::string(doing) + " '" + fileName + "': " + why);
}

void ThrowAboutFile(const char* doing, const std::string& fileName, const std::exception& error) {
    ThrowAboutFile(doing, fileName, std::string(error.what()));
}

}  // namespace Orvo::OpenNI::detail
