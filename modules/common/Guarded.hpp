// What every function the framework calls in one of our modules goes through.
#pragma once

#include <XnStatusCodes.h>

#include <iostream>
#include <new>
#include <string_view>
#include <utility>

namespace Orvo::ModuleGlue {

/// Runs `f`; no exception may cross back into the framework's C code. A
/// `Refusal` (what the module refuses, with the reason as its text) is a bad
/// parameter, its reason printed to standard error after the module's name.
template <class Refusal, class F>
XnStatus Guarded(std::string_view module, F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        return XN_STATUS_ALLOC_FAILED;
    } catch (const Refusal& e) {
        std::cerr << module << ": " << e.what() << '\n';
        return XN_STATUS_BAD_PARAM;
    } catch (...) {
        return XN_STATUS_ERROR;
    }
}

}  // namespace Orvo::ModuleGlue
