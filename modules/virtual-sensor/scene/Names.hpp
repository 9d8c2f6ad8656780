// Settings given by name: each enumeration has a NameOf for its values.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace Orvo::VirtualSensor {

/// The one of `values` whose NameOf is `name`, exactly.
template <class E>
std::optional<E> FromName(std::initializer_list<E> values, std::string_view name) {
    for (E value : values) {
        if (name == NameOf(value)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace Orvo::VirtualSensor
