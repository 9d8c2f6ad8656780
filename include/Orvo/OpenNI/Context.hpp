// The framework context: initialisation, generation, the update step, shutdown.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "Orvo/OpenNI/Errors.hpp"

struct XnContext;

namespace Orvo::OpenNI {

namespace detail {
class ContextState;
}  // namespace detail

/// Owns one OpenNI context. Nodes keep the context they were made in through a
/// std::shared_ptr<Context>, so make one with std::make_shared or Create().
///
/// Failing framework calls throw std::runtime_error whose message is the status
/// text "XXXXXXXX: description". After Dispose() every operation except
/// Dispose() throws std::runtime_error without reaching the framework.
///
/// Threads. Updates of one context (WaitAndUpdateAll, Generator::Wait) are
/// serialised with each other and with Start, Stop, making or finding nodes,
/// a UserGenerator's registrations and Dispose: any of these may be called
/// from any thread, and waits while another thread runs one of them. The
/// framework runs module code and the user-event subscribers inside the
/// update, on the updating thread; a subscriber may call any of these
/// operations (they do not wait for the update they run in), except that an
/// update cannot start inside another update of the same context.
///
/// Dispose() called from another thread waits for the running update and then
/// shuts down; called inside an update (from a subscriber), or by dropping
/// the last owner there, it takes effect when the update returns. In both
/// cases every later operation throws std::runtime_error. Reads of node data
/// (maps, metadata, user queries) take no lock: they may run on other threads
/// during updates (the virtual sensor gives the previous or the new frame
/// whole; other modules are as safe as they are), but not at the same time as
/// Dispose(): stop the reading threads before disposing.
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
    /// The absent path, as a null const char*.
    explicit Context(std::nullptr_t, ErrorCollection* errors = nullptr)
        : Context(static_cast<const char*>(nullptr), errors) {}
    /// The same, with the path as a std::string.
    explicit Context(const std::string& configXmlFilePath, ErrorCollection* errors = nullptr);
    /// Wide-text path, converted to the current locale's (LC_CTYPE) multibyte
    /// encoding. A character it cannot represent exactly, or a NUL before the
    /// end, throws std::invalid_argument naming it; otherwise as above.
    explicit Context(const wchar_t* configXmlFilePath, ErrorCollection* errors = nullptr);
    /// The same, with the wide-text path as a std::wstring.
    explicit Context(const std::wstring& configXmlFilePath, ErrorCollection* errors = nullptr);

    /// A context made with std::make_shared from the arguments of any constructor above.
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
    /// Shuts the framework context down; a second call does nothing. First
    /// removes the callbacks its user generators still have registered, and
    /// stops generation. See the class notes for threads and subscribers.
    void Dispose() noexcept;
    /// True from the moment Dispose() was called (also while a disposal
    /// requested inside an update waits for the update to return).
    [[nodiscard]] bool IsDisposed() const noexcept { return _.load(std::memory_order_acquire) == nullptr; }

    /// Returns when `status` is Ok; otherwise throws std::runtime_error with the status text.
    static void Check(Status status);

private:
    void Open(XnContext* handle) noexcept;

    friend struct detail::Access;
    /// The framework handle, cleared when Dispose() is called. Readers on
    /// other threads see either the handle or null.
    std::atomic<XnContext*> _{nullptr};
    /// Shared with the updates in progress, which may outlive this object
    /// when a subscriber drops its last owner.
    std::shared_ptr<detail::ContextState> state;
};

}  // namespace Orvo::OpenNI
