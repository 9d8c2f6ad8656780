/*
 * Serves the viewer's HTTP and WebSocket traffic. ServeHttp wraps an accepted socket in an
 * HttpConnection, which reads requests one at a time, checks the Host, answers GET and HEAD from
 * the built-in web files, and hands a checked upgrade on /socket to a Socket. Socket runs the
 * WebSocket: it joins the Hub after the handshake, passes text messages on to it, and writes
 * queued texts before frames, one write at a time, holding frames back while too many are
 * unacknowledged. Close ends a socket after its current write; Drop ends it at once. Each object
 * stays alive through the shared_ptr that its pending handler holds.
 */
#include "Connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "WebFiles.hpp"

namespace Orvo::Tool::Web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

/// Request headers larger than this are refused (431): the page's requests are short.
constexpr std::uint32_t maxHeaderBytes = 16 * 1024;
/// Nothing the server serves takes a body.
constexpr std::uint64_t maxBodyBytes = 4096;

// Views the same bytes without copying, so the result lives only as long as the request does.
std::string_view Std(beast::string_view text) noexcept {
    return {text.data(), text.size()};
}

/// The value of `name` in the query of `target`, empty when absent.
std::string_view QueryValue(std::string_view target, std::string_view name) {
    // "/socket?a=1&token=xy" with name "token" gives "xy". A pair must be longer than the name, so
    // a bare "token" with no "=" is skipped, while "token=" gives an empty value. The first
    // matching pair wins, and nothing is percent-decoded.
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        // When no '&' remains, the loop ends after this pair.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return {};
}

/// Compares in a time that does not depend on where the first difference is.
bool SameSecret(std::string_view a, std::string_view b) noexcept {
    // Unequal lengths return at once; for equal lengths, every byte is scanned and the XORs are
    // ORed together.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

/// Whether `key` is a Sec-WebSocket-Key: 16 bytes in base64, as every client
/// makes it (24 characters, the last two "=", the bits past the 16th byte 0).
bool IsWebSocketKey(std::string_view key) noexcept {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 16 bytes are 128 bits, which 22 base64 characters carry with 4 bits to spare; the two
    // padding characters bring the total to 24.
    if (key.size() != 24 || key.substr(22) != "==") {
        return false;
    }
    for (std::size_t i = 0; i < 22; ++i) {
        const auto value = alphabet.find(key[i]);
        // The 22nd character holds the last 2 bits of data and 4 spare bits, which must be 0.
        if (value == std::string_view::npos || (i == 21 && (value & 0xF) != 0)) {
            return false;
        }
    }
    return true;
}

// One per TCP connection. Handlers bind shared_from_this, so the object lives while a read or
// write is pending and is destroyed when none is.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket&& socket, Hub& hub) : stream(std::move(socket)), hub(hub) {}

    void Run() {
        // Starts the first read on the stream's executor.
        net::dispatch(stream.get_executor(), beast::bind_front_handler(&HttpConnection::Read, shared_from_this()));
    }

private:
    using Response = http::response<http::span_body<const char>>;

    void Read() {
        // Each request gets a fresh parser, since one parser reads one message; buffer is kept, so
        // any bytes of a following request already received are not lost.
        parser.emplace();
        parser->header_limit(maxHeaderBytes);
        parser->body_limit(maxBodyBytes);
        // A browser that connects and sends nothing is let go.
        stream.expires_after(std::chrono::seconds(30));
        http::async_read(stream, buffer, *parser,
                         beast::bind_front_handler(&HttpConnection::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t /*bytes*/) {
        // The client has closed its side: shut down sending and end without a reply.
        if (error == http::error::end_of_stream) {
            stream.socket().shutdown(tcp::socket::shutdown_send, error);
            return;
        }
        if (error == http::error::header_limit) {
            Reply(http::status::request_header_fields_too_large, 11, false, "request headers too large\n");
            return;
        }
        // Any other error of Beast's HTTP category gets a 400 and the connection closes; socket
        // errors and timeouts end silently below.
        if (error && error.category() == make_error_code(http::error::bad_target).category()) {
            // Anything the parser refuses: a reply, and the connection ends.
            Reply(http::status::bad_request, 11, false, "bad request\n");
            return;
        }
        if (error) {
            return;
        }
        auto request = parser->release();
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        const std::string_view host = Std(request[http::field::host]);
        // When LoopbackHostsOnly is set, a Host naming another address or port is refused before
        // anything else is served, upgrades included.
        if (hub.Options().LoopbackHostsOnly && !IsLoopbackHost(host, hub.Port())) {
            Reply(http::status::forbidden, version, false, "this server answers only to its loopback address\n");
            return;
        }
        const std::string_view target = Std(request.target());
        if (websocket::is_upgrade(request)) {
            Upgrade(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            Reply(http::status::method_not_allowed, version, keepAlive, "only GET and HEAD\n");
            return;
        }
        // Only targets that FindWebFile knows are served; others get a 404, with the connection
        // kept if the client asked for that.
        const WebFile* file = FindWebFile(target);
        if (file == nullptr) {
            Reply(http::status::not_found, version, keepAlive, "not found\n");
            return;
        }
        Reply(http::status::ok, version, keepAlive, file->Body, file->ContentType,
              request.method() == http::verb::head);
    }

    void Upgrade(http::request<http::string_body> request) {
        const std::string_view target = Std(request.target());
        const unsigned version = request.version();
        // The path before any query must be exactly "/socket".
        if (target.substr(0, target.find('?')) != "/socket") {
            Reply(http::status::not_found, version, false, "not found\n");
            return;
        }
        // A page of another site may open a WebSocket to any address; only this server's own page may.
        const std::string_view host = Std(request[http::field::host]);
        const std::string_view origin = Std(request[http::field::origin]);
        if (host.empty() || origin.size() != host.size() + 7 || origin.substr(0, 7) != "http://" ||
            origin.substr(7) != host) {
            Reply(http::status::forbidden, version, false, "WebSocket from another origin refused\n");
            return;
        }
        if (!IsWebSocketKey(Std(request[http::field::sec_websocket_key]))) {
            Reply(http::status::bad_request, version, false, "Sec-WebSocket-Key is not 16 bytes in base64\n");
            return;
        }
        const std::string& token = hub.Options().Token;
        // With no token configured, every viewer gets control; with one, only a socket whose query
        // token matches it does, and the others are admitted without control.
        const bool control = token.empty() || SameSecret(QueryValue(target, "token"), token);
        // A refused admission is answered with a 503.
        if (!hub.Admit(control)) {
            Reply(http::status::service_unavailable, version, false, "too many viewers\n");
            return;
        }
        // The tcp_stream's timer is switched off before the socket moves to the WebSocket, which
        // sets its own timeouts in Accept.
        stream.expires_never();
        // The request already read is handed over, so the handshake answers it without reading
        // again.
        std::make_shared<Socket>(stream.release_socket(), hub, control)->Accept(std::move(request));
    }

    void Reply(http::status status, unsigned version, bool keepAlive, std::string_view body,
               std::string_view contentType = "text/plain; charset=utf-8", bool headOnly = false) {
        // response lives in a member because async_write uses it until OnWrite runs.
        response.emplace(status, version);
        response->set(http::field::server, "orvo-openni");
        response->set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
        response->set(http::field::cache_control, "no-store");
        // The page's address may carry the token: it goes nowhere else.
        response->set("Referrer-Policy", "no-referrer");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("X-Frame-Options", "DENY");
        response->keep_alive(keepAlive);
        response->body() = http::span_body<const char>::value_type(body.data(), body.size());
        // prepare_payload runs before a HEAD body is emptied, so Content-Length still gives the
        // size of the GET body.
        response->prepare_payload();
        if (headOnly) {
            response->body() = {};
        }
        http::async_write(stream, *response,
                          beast::bind_front_handler(&HttpConnection::OnWrite, shared_from_this(), keepAlive));
    }

    void OnWrite(bool keepAlive, beast::error_code error, std::size_t /*bytes*/) {
        // The response is freed once written; a failed write ends the connection by returning
        // without starting a new read.
        response.reset();
        if (error) {
            return;
        }
        // Without keep-alive, only the send side is shut down after the reply.
        if (!keepAlive) {
            stream.socket().shutdown(tcp::socket::shutdown_send, error);
            return;
        }
        Read();
    }

    beast::tcp_stream stream;
    Hub& hub;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<Response> response;
};

}  // namespace

bool IsLoopbackHost(std::string_view host, std::uint16_t port) {
    std::string_view name = host;
    std::string_view portText;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        portText = host.substr(close + 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        // portText keeps its ':' here, and what follows a bracketed name must start with one,
        // which is checked below.
        portText = host.substr(colon);
    }
    if (portText.empty()) {
        if (port != 80) {
            return false;
        }
    } else {
        unsigned value = 0;
        // Parses everything after the first character; the whole rest must be digits whose value
        // equals port.
        const auto [end, error] = std::from_chars(portText.data() + 1, portText.data() + portText.size(), value);
        if (portText.front() != ':' || error != std::errc() || end != portText.data() + portText.size() ||
            value != port) {
            return false;
        }
    }
    if (name == "localhost" || name == "[::1]") {
        return true;
    }
    boost::system::error_code error;
    const auto address = net::ip::make_address_v4(std::string(name), error);
    return !error && address.is_loopback();
}

void ServeHttp(tcp::socket socket, Hub& hub) {
    std::make_shared<HttpConnection>(std::move(socket), hub)->Run();
}

Socket::Socket(tcp::socket&& socket, Hub& hub, bool control) : ws(std::move(socket)), hub(hub), control(control) {}

void Socket::Accept(http::request<http::string_body> request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = HandshakeTimeout;
    timeouts.idle_timeout = IdleTimeout;
    timeouts.keep_alive_pings = true;
    // Sets the handshake and idle timeouts; with keep_alive_pings, the stream pings an idle peer
    // before the idle timeout closes it.
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "orvo-openni"); }));
    // Larger messages fail the read, and Beast closes with "message too big".
    ws.read_message_max(MaxMessage);
    // A frame of 2 MB goes out as one WebSocket frame in large writes, not
    // in pieces of 4 KB each waiting for the last.
    ws.auto_fragment(false);
    ws.async_accept(request, beast::bind_front_handler(&Socket::OnAccept, shared_from_this()));
}

void Socket::OnAccept(beast::error_code error) {
    if (error) {
        // A failed handshake gives back its admission without ever joining the hub.
        Release();
        return;
    }
    // open must be true before Join for Queue and Offer to send anything.
    open = true;
    hub.Join(shared_from_this());
    Read();
}

void Socket::Read() {
    ws.async_read(received, beast::bind_front_handler(&Socket::OnRead, shared_from_this()));
}

void Socket::OnRead(beast::error_code error, std::size_t /*bytes*/) {
    // A read error, including a close from the browser or a timeout, drops the socket.
    if (error) {
        Drop();
        return;
    }
    if (ws.got_text()) {
        // Text messages go to the hub with this socket's id and control flag; binary ones get an
        // error reply, and reading continues.
        hub.Received(id, control, beast::buffers_to_string(received.data()));
    } else {
        Queue(ErrorMessage("binary messages are not understood"));
    }
    // The buffer is emptied so that the next message starts fresh.
    received.consume(received.size());
    Read();
}

void Socket::Queue(std::string text) {
    if (!open) {
        return;
    }
    // A client that lets MaxWaitingTexts texts pile up is dropped rather than queued without
    // bound.
    if (texts.size() >= MaxWaitingTexts) {
        Drop();
        return;
    }
    texts.push_back(std::move(text));
    Write();
}

void Socket::Offer(std::shared_ptr<const EncodedFrame> frame) {
    if (!open) {
        return;
    }
    // Only the newest frame waits: a frame not yet sent is replaced and counted as skipped, both
    // here and for the hub.
    if (pending) {
        ++skipped;
        hub.Counted(0, 1);
    }
    pending = std::move(frame);
    Write();
}

void Socket::Acknowledge(std::uint64_t frames) {
    // The frame being written counts as written, so an acknowledgement cannot run ahead of what
    // was sent: with sent 5 and one frame in flight, an acknowledgement of 9 is taken as 6.
    // acknowledged never decreases.
    const std::uint64_t written = sent + (sending ? 1 : 0);
    acknowledged = std::max(acknowledged, std::min(frames, written));
    Write();
}

void Socket::Write() {
    // Beast allows one write at a time, so this returns while a write is running; OnWrite calls it
    // again.
    if (writing || !open) {
        return;
    }
    // Queued texts go out before any frame.
    if (!texts.empty()) {
        writing = true;
        ws.text(true);
        ws.async_write(net::buffer(texts.front()),
                       beast::bind_front_handler(&Socket::OnWrite, shared_from_this(), true));
    } else if (pending && sent < acknowledged + MaxFramesUnacknowledged) {
        writing = true;
        sending = std::move(pending);
        pending.reset();
        // head is a member so that it outlives the write; the header numbers the frame sent + 1
        // and carries the skipped count.
        head = sending->Head(sent + 1, skipped);
        const auto payload = sending->Payload();
        const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(payload.data(), payload.size())};
        ws.binary(true);
        ws.async_write(buffers, beast::bind_front_handler(&Socket::OnWrite, shared_from_this(), false));
    }
}

void Socket::OnWrite(bool text, beast::error_code error, std::size_t /*bytes*/) {
    writing = false;
    // When closing, hub.Closed is still called, as the close handler would have done.
    if (error) {
        if (closing) {
            hub.Closed();
        }
        Drop();
        return;
    }
    // Close set closing during this write, so the close is sent now instead of anything queued.
    if (closing) {
        sending.reset();
        ws.async_close(websocket::close_code::going_away,
                       [self = shared_from_this()](beast::error_code) { self->hub.Closed(); });
        return;
    }
    if (text) {
        texts.pop_front();
    } else {
        // sent counts only completed frame writes.
        ++sent;
        hub.Counted(1, 0);
        sending.reset();
    }
    Write();
}

bool Socket::Close() {
    // Only the first call closes and returns true.
    if (!open) {
        return false;
    }
    open = false;
    // Leaves the hub before the queued texts and the waiting frame are discarded.
    Release();
    texts.clear();
    pending.reset();
    // After the write under way, if any: a browser that does not read holds
    // both back, until the server stops waiting for it.
    closing = true;
    // With no write under way, the close starts here, and its handler tells the hub once the close
    // ends.
    if (!writing) {
        ws.async_close(websocket::close_code::going_away,
                       [self = shared_from_this()](beast::error_code) { self->hub.Closed(); });
    }
    return true;
}

// Shuts down and closes the socket at once, ignoring errors; a pending read or write then
// completes with an error.
void Socket::Drop() noexcept {
    open = false;
    Release();
    // What is being written stays until its write ends (aborted by the close).
    pending.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
}

void Socket::Release() noexcept {
    // admitted keeps the hub from being left twice, since Close, Drop and a failed handshake all
    // call this.
    if (admitted) {
        admitted = false;
        hub.Leave(id, control);
    }
}

}  // namespace Orvo::Tool::Web
