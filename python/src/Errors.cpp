// The library's exceptions as Python's: std::runtime_error becomes
// orvo_openni.OpenNIError (or its timeout and end-of-file subclasses), with the
// framework's status code and text taken from the message; pybind11 already
// turns std::invalid_argument into ValueError and std::out_of_range into
// IndexError.
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Binding.hpp"

namespace Orvo::OpenNI::Python {

namespace {

// The framework's XN_STATUS_WAIT_DATA_TIMEOUT and XN_STATUS_EOF.
constexpr std::uint32_t kWaitTimeout = 0x00010017;
constexpr std::uint32_t kEndOfFile = 0x00010020;

struct StatusText {
    std::uint32_t status;
    std::string text;
};

/// The first "XXXXXXXX: text" in a message of the library: the whole message
/// for a status error, its tail for a file error that quotes one.
std::optional<StatusText> FindStatus(std::string_view message) {
    constexpr std::size_t digits = 8;
    for (std::size_t at = 0; at + digits + 2 <= message.size(); ++at) {
        if (at > 0 && std::isxdigit(static_cast<unsigned char>(message[at - 1])) != 0) {
            continue;
        }
        bool hex = true;
        for (std::size_t i = at; i < at + digits && hex; ++i) {
            hex = std::isxdigit(static_cast<unsigned char>(message[i])) != 0;
        }
        if (hex && message.substr(at + digits, 2) == ": ") {
            return StatusText{
                static_cast<std::uint32_t>(std::stoul(std::string(message.substr(at, digits)), nullptr, 16)),
                std::string(message.substr(at + digits + 2))};
        }
    }
    return std::nullopt;
}

void RaiseOpenNIError(const std::runtime_error& error) {
    py::module_ errors = py::module_::import("orvo_openni._errors");
    const char* message = error.what();
    std::optional<StatusText> found = FindStatus(message);
    py::object kind = errors.attr("OpenNIError");
    py::object status = py::none();
    py::object text = py::str(message);
    if (found) {
        status = py::int_(found->status);
        text = py::str(found->text);
        if (found->status == kWaitTimeout) {
            kind = errors.attr("WaitTimeoutError");
        } else if (found->status == kEndOfFile) {
            kind = errors.attr("EndOfFileError");
        }
    }
    py::object instance = kind(py::str(message), status, text);
    PyErr_SetObject(kind.ptr(), instance.ptr());
}

}  // namespace

void CheckSignals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

void BindErrors(py::module_& /*module*/) {
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const py::builtin_exception&) {
            throw;  // pybind11's own (ValueError, StopIteration, ...): its translator
        } catch (const std::runtime_error& runtime) {
            RaiseOpenNIError(runtime);
        }
    });
}

}  // namespace Orvo::OpenNI::Python
