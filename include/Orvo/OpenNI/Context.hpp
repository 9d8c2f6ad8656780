// The framework context: initialisation, generation, the update step, shutdown.
#pragma once

#include <memory>
#include <string>

#include "Orvo/OpenNI/Errors.hpp"

struct XnContext;

namespace Orvo::OpenNI {

/// Owns one OpenNI context. Nodes keep the context they were made in through a
/// std::shared_ptr<Context>, so make one with std::make_shared or Create().
///
/// Failing framework calls throw std::runtime_error whose message is the status
/// text "XXXXXXXX: description". After Dispose() every operation except
/// Dispose() throws std::runtime_error without reaching the framework.
class Context {
public:
    /// A plain context (xnInit).
    Context();
    /// A context built from a framework XML configuration file. A null path
    /// reaches the framework as null; `errors` (may be null or disposed)
    /// receives whatever the framework records while building nodes.
    ///
    /// The path reaches the framework exactly or not at all: a std::string
    /// with a NUL before its end throws std::invalid_argument. A path that
    /// names something other than a regular file that can be opened for
    /// reading (a directory, a FIFO, a device, a file without read permission)
    /// throws the status error "00010014: The file is corrupted!", as the
    /// framework says for a file it cannot read, before the framework sees it
    /// (its loader would hang on a FIFO and leak a descriptor on a directory).
    /// A path that names nothing gets the framework's "00020004: File not found!".
    explicit Context(const char* configXmlFilePath, ErrorCollection* errors = nullptr);
    explicit Context(const std::string& configXmlFilePath, ErrorCollection* errors = nullptr);
    /// Wide-text path, converted to the current locale's (LC_CTYPE) multibyte
    /// encoding. A character it cannot represent exactly, or a NUL before the
    /// end, throws std::invalid_argument naming it; otherwise as above.
    explicit Context(const wchar_t* configXmlFilePath, ErrorCollection* errors = nullptr);
    explicit Context(const std::wstring& configXmlFilePath, ErrorCollection* errors = nullptr);

    template <typename... Args>
    [[nodiscard]] static std::shared_ptr<Context> Create(Args&&... args) {
        return std::make_shared<Context>(std::forward<Args>(args)...);
    }

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    /// Starts generation on all nodes; the framework's status is returned, not thrown.
    Status Start();
    /// Stops generation on all nodes; the framework's status is returned, not thrown.
    Status Stop();
    /// Waits for new data on all nodes and updates them; throws on failure.
    void WaitAndUpdateAll();
    /// Shuts the framework context down; a second call does nothing.
    void Dispose() noexcept;
    [[nodiscard]] bool IsDisposed() const noexcept { return _ == nullptr; }

    /// Returns when `status` is Ok; otherwise throws std::runtime_error with the status text.
    static void Check(Status status);

private:
    friend struct detail::Access;
    XnContext* _ = nullptr;
};

}  // namespace Orvo::OpenNI
