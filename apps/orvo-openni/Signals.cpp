#include "Signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace Orvo::Tool {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
/// RemoveOnImmediateExit's path, in a fixed buffer that the handler reads
/// without allocating; `removable` is cleared while it changes.
std::array<char, 4096> removablePath{};
volatile std::sig_atomic_t removable = 0;

void OnStopSignal(int signal) {
    if (stopSignal != 0) {
        // The user insists: nothing more is written, only async-signal-safe calls.
        if (removable != 0) {
            unlink(removablePath.data());
        }
        static const char message[] = "\norvo-openni: stopped at once\n";
        [[maybe_unused]] const auto written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(128 + signal);
    }
    stopSignal = signal;
}

}  // namespace

void KeepStandardStreamsOpen() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one, as the ones below are open.
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                close(opened);
            }
        }
    }
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns early, so the loop sees the request sooner.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE, which
    // the console turns into a stop request: the run still writes its files.
    std::signal(SIGPIPE, SIG_IGN);
}

int StopSignal() noexcept {
    return stopSignal;
}

void RequestStop(int signal) noexcept {
    if (stopSignal == 0) {
        stopSignal = signal;
    }
}

std::string StopReason() {
    switch (StopSignal()) {
        case SIGINT:
            return "Ctrl-C";
        case SIGTERM:
            return "SIGTERM";
        case SIGPIPE:
            return "the reader of the output going away";
        default:
            return std::string("signal ") + std::to_string(StopSignal());
    }
}

void RemoveOnImmediateExit(const std::string& path) {
    removable = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!path.empty() && path.size() < removablePath.size()) {
        std::memcpy(removablePath.data(), path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        removable = 1;
    }
}

}  // namespace Orvo::Tool
