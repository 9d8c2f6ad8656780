// Writes the seeds of the recording-file harness into the folder given: a
// small recording made by the framework's recorder from mock nodes (through
// the system's module registry), the same cut short, a bare header, and the
// recording with each field of its header and non-frame records damaged in
// turn (the runtime tests' sweep), so that the fuzzer starts at the
// checks' edges.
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
        for (const Orvo::OpenNI::Testing::FieldChange& change : Orvo::OpenNI::Testing::SingleFieldChanges(bytes)) {
            std::string damaged = bytes;
            Orvo::OpenNI::Testing::Put32(damaged, change.offset, change.value);
            // Appended piece by piece: GCC 12 at -O3 warns falsely of "literal" + std::string.
            std::string name = "field-";
            name += std::to_string(change.offset);
            name += '-';
            name += std::to_string(change.value);
            name += ".oni";
            std::ofstream(folder / name, std::ios::binary) << damaged;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
