// What a harness does when the property it checks does not hold: say what was
// seen and abort, which libFuzzer reports as a crash with the input saved.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Orvo::OpenNI::Fuzzing {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
}

inline void Require(bool holds, const std::string& what) {
    if (!holds) {
        Fail(what);
    }
}

}  // namespace Orvo::OpenNI::Fuzzing
