#include <XnOpenNI.h>

#include <utility>

#include "Access.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "context/ConfigurationPath.hpp"
#include "context/ContextState.hpp"
#include "context/LicensesFile.hpp"
#include "recording/ConfiguredRecordings.hpp"
#include "recording/Playback.hpp"

namespace Orvo::OpenNI {

namespace {

XnContext* InitFromXmlFile(const detail::StringToCharPtr& path, ErrorCollection* errors,
                           detail::ContextState& state) {
    // The loader opens the recordings it names with the framework's player,
    // which trusts their contents: they are checked first, and kept open
    // (locked as played) while the context lives.
    for (detail::FileDescriptor& file : detail::CheckConfiguredRecordings(path.ToPointer())) {
        state.KeepOpen(std::move(file));
    }
    detail::CompleteLicensesFile();
    XnContext* context = nullptr;
    // The library keeps the framework's original initialisation call: it
    // builds no script node that the caller would have to release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    detail::Check(xnInitFromXmlFile(path.ToPointer(), &context, detail::Access::ErrorsOrNull(errors)));
#pragma GCC diagnostic pop
    return context;
}

}  // namespace

Context::Context() : state(std::make_shared<detail::ContextState>()) {
    detail::CompleteLicensesFile();
    XnContext* context = nullptr;
    detail::Check(xnInit(&context));
    Open(context);
}

Context::Context(const char* configXmlFilePath, ErrorCollection* errors)
    : state(std::make_shared<detail::ContextState>()) {
    Open(InitFromXmlFile(detail::ConfigurationPath(configXmlFilePath), errors, *state));
}

Context::Context(const std::string& configXmlFilePath, ErrorCollection* errors)
    : state(std::make_shared<detail::ContextState>()) {
    Open(InitFromXmlFile(detail::ConfigurationPath(std::string_view(configXmlFilePath)), errors, *state));
}

Context::Context(const wchar_t* configXmlFilePath, ErrorCollection* errors)
    : state(std::make_shared<detail::ContextState>()) {
    Open(InitFromXmlFile(detail::ConfigurationPath(configXmlFilePath), errors, *state));
}

Context::Context(const std::wstring& configXmlFilePath, ErrorCollection* errors)
    : state(std::make_shared<detail::ContextState>()) {
    Open(InitFromXmlFile(detail::ConfigurationPath(std::wstring_view(configXmlFilePath)), errors, *state));
}

Context::~Context() {
    Dispose();
}

void Context::Open(XnContext* handle) noexcept {
    state->Open(handle);
    _.store(handle, std::memory_order_release);
}

Status Context::Start() {
    detail::Access::Live(*this);
    const detail::ContextState::Guard guard(*state);
    return static_cast<Status>(xnStartGeneratingAll(state->LiveHandle()));
}

Status Context::Stop() {
    detail::Access::Live(*this);
    const detail::ContextState::Guard guard(*state);
    return static_cast<Status>(xnStopGeneratingAll(state->LiveHandle()));
}

void Context::WaitAndUpdateAll() {
    detail::Access::Live(*this);
    // The update holds the state: a subscriber may drop the last owner of
    // this object while the framework is still inside the update.
    const std::shared_ptr<detail::ContextState> running = state;
    detail::Check(running->Update([](XnContext* live) { return detail::UpdateWithPlayers(live, nullptr); }));
}

void Context::Dispose() noexcept {
    if (_.exchange(nullptr, std::memory_order_acq_rel) == nullptr) {
        return;
    }
    state->Dispose();
}

}  // namespace Orvo::OpenNI
