// The viewer's web server: serves the embedded page, and sends every browser
// connected on /socket the newest frame, the state and the events; what the
// browsers ask for waits in a short queue for the sensor loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Messages.hpp"

namespace Orvo::Tool::Web {

struct ServerOptions {
    /// The address to listen on.
    std::string Address = "127.0.0.1";
    /// 0 for any free port.
    std::uint16_t Port = 8080;
    /// The token that control messages need, empty for none.
    std::string Token;
    /// Refuse requests whose Host is not a loopback name with the server's
    /// port: a page reached through DNS rebinding then cannot watch or control.
    bool LoopbackHostsOnly = true;
};

/// A checked control message from a browser allowed to control.
struct Request {
    std::uint64_t Connection = 0;
    Command Asked;
};

/// The CPU time the calling thread has used, in seconds.
double ThreadCpuSeconds() noexcept;

/// What the network thread did, for the figures of a run.
struct ServerCounts {
    std::uint64_t FramesSent = 0;
    std::uint64_t FramesSkipped = 0;
    std::uint64_t Connections = 0;
    /// CPU time of the network thread.
    double CpuSeconds = 0;
};

class Server {
public:
    /// Listens (std::runtime_error naming the address when it cannot) and
    /// starts the network thread.
    Server(const ServerOptions& options, const Hello& hello, const PlayState& state);
    /// Stops, as Stop() does.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// The port listened on.
    [[nodiscard]] std::uint16_t Port() const noexcept;

    // Called from the sensor loop; none of them waits for a browser.
    /// Offers `frame` to every browser: each has at most one frame waiting, the newest.
    void Publish(std::shared_ptr<const EncodedFrame> frame);
    /// Sends `state` to every browser, and to each that connects from now on.
    void SetState(const PlayState& state);
    /// Sends a text message to every browser.
    void SendAll(std::string text);
    /// Sends a text message to one browser (gone: nothing).
    void Send(std::uint64_t connection, std::string text);
    /// The next control message, waiting up to `wait` for one.
    std::optional<Request> NextRequest(std::chrono::milliseconds wait);

    /// Closes every connection (going away), waits until the closes are
    /// through (at most 5 s: a browser that does not read is cut then), and
    /// ends the network thread. A second call does nothing.
    ServerCounts Stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace Orvo::Tool::Web
