// One browser's connection: HTTP requests for the page's files, then, on
// /socket, the WebSocket that carries frames and messages. Everything here
// runs on the server's network thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "Messages.hpp"
#include "Server.hpp"

namespace Orvo::Tool::Web {

class Socket;

/// What connections need from the server.
class Hub {
public:
    virtual ~Hub() = default;
    [[nodiscard]] virtual const ServerOptions& Options() const noexcept = 0;
    [[nodiscard]] virtual std::uint16_t Port() const noexcept = 0;
    /// Counts one more WebSocket from its upgrade on, before its handshake
    /// ends; false when there is no room for it (connections that may only
    /// watch leave room for some that may control).
    [[nodiscard]] virtual bool Admit(bool control) noexcept = 0;
    /// A WebSocket accepted: gets its id, its hello, the state and the last frame.
    virtual void Join(const std::shared_ptr<Socket>& socket) = 0;
    /// An admitted WebSocket ends, joined (its id) or not (id 0).
    virtual void Leave(std::uint64_t id, bool control) noexcept = 0;
    /// A text message from a browser, untrusted.
    virtual void Received(std::uint64_t id, bool control, std::string_view text) = 0;
    /// Counts for the run's figures.
    virtual void Counted(std::uint64_t sent, std::uint64_t skipped) noexcept = 0;
    /// A close that Socket::Close() started is through, or failed.
    virtual void Closed() noexcept = 0;
};

/// A browser's WebSocket. Text messages wait in a short queue (a browser
/// that lets it fill is dropped); frames do not queue: one waits at most,
/// the newest, and a frame it replaces counts as skipped. A frame is written
/// only while fewer than MaxFramesUnacknowledged frames written are not yet
/// taken in by the page (its "received" messages): the kernel's socket
/// buffers hold megabytes, and frames queued there would reach a slow page
/// seconds late.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    /// Text messages that may wait for one browser: hello, state, events and
    /// replies are few, so a browser this far behind has stopped reading.
    static constexpr std::size_t MaxWaitingTexts = 64;
    /// The upgrade's reply and the close must be through in this time.
    static constexpr std::chrono::seconds HandshakeTimeout{10};
    /// A browser from which nothing comes for this long, not even the answer
    /// to the ping sent half-way, is dropped (a page answers pings by itself).
    static constexpr std::chrono::seconds IdleTimeout{20};
    /// The largest message a browser may send.
    static constexpr std::size_t MaxMessage = 4096;
    /// Frames written that the page has not yet said it took in, beyond
    /// which the newest frame waits.
    static constexpr std::uint64_t MaxFramesUnacknowledged = 2;

    Socket(boost::asio::ip::tcp::socket&& socket, Hub& hub, bool control);
    /// `socket` is admitted by the hub already.
    /// Completes the upgrade that `request` asks for, then joins the hub.
    void Accept(boost::beast::http::request<boost::beast::http::string_body> request);

    [[nodiscard]] std::uint64_t Id() const noexcept { return id; }
    void SetId(std::uint64_t value) noexcept { id = value; }
    [[nodiscard]] bool MayControl() const noexcept { return control; }
    void Queue(std::string text);
    void Offer(std::shared_ptr<const EncodedFrame> frame);
    /// The page has taken in `frames` frames in all (a "received" message).
    void Acknowledge(std::uint64_t frames);
    /// Closes with "going away" once the write under way, if any, is done;
    /// false when the connection was not open (nothing started).
    bool Close();

private:
    void OnAccept(boost::beast::error_code error);
    void Read();
    void OnRead(boost::beast::error_code error, std::size_t bytes);
    void Write();
    void OnWrite(bool text, boost::beast::error_code error, std::size_t bytes);
    /// Ends the connection at once (the socket closed) and leaves the hub.
    void Drop() noexcept;
    /// Leaves the hub, once.
    void Release() noexcept;

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    boost::beast::flat_buffer received;
    Hub& hub;
    const bool control;
    std::uint64_t id = 0;
    bool open = false;
    /// Counted by the hub, from the upgrade to the end.
    bool admitted = true;
    bool writing = false;
    /// Close() came while a write was under way.
    bool closing = false;
    std::deque<std::string> texts;
    /// The frame that waits, and the one being written with its head.
    std::shared_ptr<const EncodedFrame> pending, sending;
    std::string head;
    std::uint64_t sent = 0, skipped = 0;
    /// Frames the page said it took in; at most those written, the one being written included.
    std::uint64_t acknowledged = 0;
};

/// Serves the HTTP requests of a new connection until it closes or becomes a WebSocket.
void ServeHttp(boost::asio::ip::tcp::socket socket, Hub& hub);

/// Whether the Host header `host` names this machine's loopback with `port`:
/// "127.0.0.1:8080", "localhost:8080", "[::1]:8080".
bool IsLoopbackHost(std::string_view host, std::uint16_t port);

}  // namespace Orvo::Tool::Web
