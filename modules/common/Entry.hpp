// How the framework knows one of our modules: its nodes' descriptions and
// the C entry points it looks up when it loads the module.
#pragma once

#include <XnModuleInterface.h>
#include <XnVersion.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Orvo::ModuleGlue {

// The vendor name written into every description Describe makes, so every node of these modules
// reports the same vendor whatever its product name.
inline constexpr const char* kVendor = "Orvo";

/// A node of `type` by our module named `product`.
inline XnProductionNodeDescription Describe(XnProductionNodeType type, const char* product) {
    // Value-initialised so every byte starts at zero: the copies below write at most
    // XN_MAX_NAME_LENGTH - 1 characters, so the last byte of each name keeps this zero and the
    // name stays terminated even when it is cut.
    XnProductionNodeDescription description{};
    // The node type is taken as given; nothing here checks it against the kinds of node the module
    // exports.
    description.Type = type;
    // strncpy stops after XN_MAX_NAME_LENGTH - 1 characters and pads a shorter name with zeros;
    // the vendor name is short, so it is copied whole.
    std::strncpy(description.strVendor, kVendor, XN_MAX_NAME_LENGTH - 1);
    // The product name is cut the same way: with a limit of 80, a 100-character name keeps its
    // first 79 characters, and byte 79 stays the zero from the initialisation. `product` must
    // point to a terminated string.
    std::strncpy(description.strName, product, XN_MAX_NAME_LENGTH - 1);
    description.Version = {0, 1, 0, 0};
    return description;
}

}  // namespace Orvo::ModuleGlue

/// Defines the module's C entry points for the node exports in `exports`
/// (an array of XnModuleGetExportedInterfacePtr). Once per module.
#define ORVO_MODULE_ENTRY_POINTS(exports)                                                                  \
    extern "C" {                                                                                           \
    XN_C_API_EXPORT XnStatus xnModuleLoad() {                                                              \
        return XN_STATUS_OK;                                                                               \
    }                                                                                                      \
    XN_C_API_EXPORT void xnModuleUnload() {}                                                               \
    XN_C_API_EXPORT XnUInt32 xnModuleGetExportedNodesCount() {                                             \
        return static_cast<XnUInt32>(std::size(exports));                                                  \
    }                                                                                                      \
    XN_C_API_EXPORT XnStatus xnModuleGetExportedNodesEntryPoints(XnModuleGetExportedInterfacePtr* entryPoints, \
                                                                 XnUInt32 count) {                         \
        if (entryPoints == nullptr) {                                                                      \
            return XN_STATUS_NULL_OUTPUT_PTR;                                                              \
        }                                                                                                  \
        if (count < std::size(exports)) {                                                                  \
            return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;                                                       \
        }                                                                                                  \
        std::copy(std::begin(exports), std::end(exports), entryPoints);                                    \
        return XN_STATUS_OK;                                                                               \
    }                                                                                                      \
    XN_C_API_EXPORT void xnModuleGetOpenNIVersion(XnVersion* version) {                                    \
        if (version != nullptr) {                                                                          \
            *version = {XN_MAJOR_VERSION, XN_MINOR_VERSION, XN_MAINTENANCE_VERSION, XN_BUILD_VERSION};     \
        }                                                                                                  \
    }                                                                                                      \
    }
