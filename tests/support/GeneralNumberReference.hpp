// An independent reference for the general number form: the C library's
// "%.*G" with the same digit limit follows the same layout rules but is
// computed by different code (glibc's exact multi-precision printf). Only its
// words, negative zero and decimal point are translated.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace Orvo::OpenNI::Testing {

/// The general form of `value` with `digits` significant digits (7 for a
/// float, 15 for a double). Call it in the C locale, whose decimal point is '.'.
inline std::string ReferenceGeneralNumber(double value, int digits, char decimalPoint = '.') {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
    std::string text(buffer, static_cast<std::size_t>(n));
    const bool negative = text.front() == '-';
    const std::string_view magnitude = std::string_view(text).substr(negative ? 1 : 0);
    if (magnitude == "NAN") {
        return "NaN";
    }
    if (magnitude == "INF") {
        return negative ? "-Infinity" : "Infinity";
    }
    if (magnitude == "0") {
        return "0";
    }
    for (char& c : text) {
        if (c == '.') {
            c = decimalPoint;
        }
    }
    return text;
}

}  // namespace Orvo::OpenNI::Testing
