// What readers of files from elsewhere throw: what is wrong and where.
#pragma once

#include <stdexcept>
#include <string>

namespace Orvo::Formats {

/// A file or message that does not hold what its format says; the text names
/// the place ("chunk at byte 4096: ...").
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Orvo::Formats
