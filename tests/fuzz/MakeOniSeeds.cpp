// Writes the seeds of the recording-file harness into the folder given: a
// small recording made by the framework's recorder from mock nodes (through
// the system's module registry), the same cut short, and a bare header.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TinyRecording.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        Orvo::OpenNI::Testing::RecordTiny(folder / "whole.oni");
        std::ifstream file(folder / "whole.oni", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::ofstream(folder / "half.oni", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::ofstream(folder / "header.oni", std::ios::binary) << bytes.substr(0, 24);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
