/*
 * Builds a private OpenNI module registry in a fresh temporary folder. The constructor writes
 * var/lib/ni/modules.xml with one Module element per path, escaped for attribute text. It then
 * saves any existing OPEN_NI_INSTALL_PATH and points the variable at the folder; the destructor
 * restores or unsets it and deletes the folder. WriteFile and WriteConfig add more files to that
 * same folder. The module-path functions return paths fixed at build time; the tracker and virtual
 * sensor ones throw when their definition is absent.
 */
#include "ModuleRegistry.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace Orvo::OpenNI::Testing {

namespace {

constexpr const char* kInstallPath = "OPEN_NI_INSTALL_PATH";

// mkdtemp replaces the trailing XXXXXX in place and creates a uniquely named folder, which is why
// the pattern is a mutable string; a null result means nothing was created.
std::filesystem::path MakeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-openni-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    return pattern;
}

// Escapes the characters that could end or corrupt a double-quoted attribute value, e.g. "a&b<c"
// becomes "a&amp;b&lt;c"; apostrophes pass through unchanged because the attribute is delimited by
// double quotes.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// The folder comes from the initializer list, so a failure to create it throws before any file or
// environment change happens.
ModuleRegistry::ModuleRegistry(const std::vector<std::filesystem::path>& modules) : folder(MakeTemporaryFolder()) {
    std::filesystem::create_directories(folder / "var/lib/ni");
    std::string xml = "<Modules>\n";
    for (const auto& module : modules) {
        xml += "    <Module path=\"" + XmlEscaped(module.string()) + "\" />\n";
    }
    xml += "</Modules>\n";
    (void)WriteFile("var/lib/ni/modules.xml", xml);
    // Kept as an optional so the destructor can tell a variable that was unset (unset it again)
    // from one that was set (put its old text back).
    if (const char* previous = std::getenv(kInstallPath)) {
        previousInstallPath = previous;
    }
    // The variable is changed only after the registry file is written, so a throw from WriteFile
    // leaves the environment as it was.
    setenv(kInstallPath, folder.c_str(), 1);
}

ModuleRegistry::~ModuleRegistry() {
    if (previousInstallPath) {
        setenv(kInstallPath, previousInstallPath->c_str(), 1);
    } else {
        unsetenv(kInstallPath);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Checking the stream after the write catches both a file that could not be opened and a write
// that failed.
std::filesystem::path ModuleRegistry::WriteFile(const std::string& name, const std::string& contents) const {
    auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

// For example, nodes "<Node type=\"Depth\"/>" is placed between the ProductionNodes tags on its
// own line, inside an OpenNI root element.
std::filesystem::path ModuleRegistry::WriteConfig(const std::string& name, const std::string& nodes) const {
    return WriteFile(name, "<OpenNI>\n  <ProductionNodes>\n" + nodes + "\n  </ProductionNodes>\n</OpenNI>\n");
}

std::filesystem::path SampleModule() {
    return ORVO_OPENNI_SAMPLE_MODULE;
}
std::filesystem::path MockNodesModule() {
    return ORVO_OPENNI_MOCK_NODES_MODULE;
}
std::filesystem::path RecorderModule() {
    return ORVO_OPENNI_RECORDER_MODULE;
}
std::filesystem::path CodecsModule() {
    return ORVO_OPENNI_CODECS_MODULE;
}

// Unlike the four framework modules, this path exists only when the build defines it; otherwise
// calling it throws instead of returning an empty path.
std::filesystem::path TrackerModule() {
#ifdef ORVO_OPENNI_TRACKER_MODULE
    return ORVO_OPENNI_TRACKER_MODULE;
#else
    throw std::runtime_error("the tracker module is not part of this build");
#endif
}

std::filesystem::path VirtualSensorModule() {
#ifdef ORVO_OPENNI_VIRTUAL_SENSOR_MODULE
    return ORVO_OPENNI_VIRTUAL_SENSOR_MODULE;
#else
    throw std::runtime_error("the virtual sensor module is not part of this build");
#endif
}

// Tries the folders in this order and returns the first that holds the driver; nullopt when none
// does, so callers can skip tests that need real hardware support.
std::optional<std::filesystem::path> SensorDriverModule() {
    for (const char* folder : {"/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) {
        std::filesystem::path candidate = std::filesystem::path(folder) / "libXnDeviceSensorV2.so.0";
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace Orvo::OpenNI::Testing
