#include "Signals.hpp"

#include <unistd.h>

#include <csignal>

namespace Orvo::Tool {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int signal) {
    if (stopSignal != 0) {
        // The user insists: nothing more is written, only async-signal-safe calls.
        static const char message[] = "\norvo-openni: stopped at once\n";
        [[maybe_unused]] const auto written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(128 + signal);
    }
    stopSignal = signal;
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns early, so the loop sees the request sooner.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int StopSignal() noexcept {
    return stopSignal;
}

}  // namespace Orvo::Tool
