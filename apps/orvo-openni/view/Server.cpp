#include "Server.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Connection.hpp"

namespace Orvo::Tool::Web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

/// Browsers connected at once, counted from their upgrade; more get 503.
constexpr std::size_t maxSockets = 32;
/// Of those, kept for connections that may control: pages without the
/// token cannot lock out the one that has it.
constexpr std::size_t keptForControl = 4;
/// Out of descriptors, the acceptor waits before it tries again, twice as
/// long each time up to the longest (a retry at once fails again at once).
constexpr std::chrono::milliseconds firstAcceptWait{10};
constexpr std::chrono::milliseconds longestAcceptWait{500};

/// Whether a failed accept() is for want of descriptors or memory: the
/// connection waits in the queue until some are freed.
bool OutOfResources(const boost::system::error_code& error) noexcept {
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

/// How long Stop() waits for the browsers' closes at most: long enough for
/// a busy machine, short enough for Ctrl-C.
constexpr std::chrono::seconds closeLimit{5};
/// Control messages waiting for the sensor loop; more get an error reply.
constexpr std::size_t maxRequests = 64;

}  // namespace

double ThreadCpuSeconds() noexcept {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

/// The hub of the connections; its members without a lock are the network thread's.
class Server::Impl final : public Hub {
public:
    Impl(const ServerOptions& options, const Hello& hello, const PlayState& state)
        : options(options), hello(hello), stateText(StateMessage(state)) {
        boost::system::error_code error;
        const auto address = net::ip::make_address(options.Address, error);
        if (error) {
            throw std::runtime_error("cannot listen on '" + options.Address + "': not an IP address");
        }
        const tcp::endpoint endpoint(address, options.Port);
        const auto fail = [&](const char* what) {
            return std::runtime_error("cannot listen on " + options.Address + " port " + std::to_string(options.Port) +
                                      ": " + what + ": " + error.message());
        };
        acceptor.open(endpoint.protocol(), error);
        if (error) {
            throw fail("open");
        }
        acceptor.set_option(net::socket_base::reuse_address(true), error);
        acceptor.bind(endpoint, error);
        if (error) {
            throw fail("bind");
        }
        acceptor.listen(net::socket_base::max_listen_connections, error);
        if (error) {
            throw fail("listen");
        }
        port = acceptor.local_endpoint().port();
        Accept();
        thread = std::thread([this] {
            // Named, so that its time is told apart from the sensor loop's (top -H, the tests).
            pthread_setname_np(pthread_self(), "view-network");
            io.run();
            counts.CpuSeconds = ThreadCpuSeconds();
        });
    }

    ~Impl() override { Stop(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    [[nodiscard]] const ServerOptions& Options() const noexcept override { return options; }
    [[nodiscard]] std::uint16_t Port() const noexcept override { return port; }
    [[nodiscard]] bool Admit(bool control) noexcept override {
        if (admitted >= maxSockets || (!control && admitted - admittedControl >= maxSockets - keptForControl)) {
            return false;
        }
        ++admitted;
        admittedControl += control ? 1 : 0;
        return true;
    }

    void Join(const std::shared_ptr<Socket>& socket) override {
        socket->SetId(nextId++);
        sockets.emplace(socket->Id(), socket);
        ++counts.Connections;
        socket->Queue(HelloMessage(hello, socket->MayControl()));
        socket->Queue(stateText);
        if (last) {
            socket->Offer(last);
        }
    }

    void Leave(std::uint64_t id, bool control) noexcept override {
        sockets.erase(id);
        --admitted;
        admittedControl -= control ? 1 : 0;
    }

    void Received(std::uint64_t id, bool control, std::string_view text) override {
        const auto reply = [&](std::string_view message) {
            if (auto socket = SocketOf(id)) {
                socket->Queue(ErrorMessage(message));
            }
        };
        Command command;
        try {
            command = ParseCommand(text);
        } catch (const std::invalid_argument& e) {
            reply(e.what());
            return;
        }
        if (command.What == Command::Kind::Received) {
            // Every page says what it has taken in, watching or in control.
            if (auto socket = SocketOf(id)) {
                socket->Acknowledge(static_cast<std::uint64_t>(command.Frame));
            }
            return;
        }
        if (!control) {
            reply("control needs the token of the address the server printed");
            return;
        }
        {
            const std::lock_guard lock(mutex);
            if (requests.size() < maxRequests) {
                requests.push_back({id, command});
                arrived.notify_one();
                return;
            }
        }
        reply("too many messages waiting; try again");
    }

    void Closed() noexcept override {
        if (closes > 0 && --closes == 0) {
            io.stop();
        }
    }

    void Counted(std::uint64_t sent, std::uint64_t skipped) noexcept override {
        counts.FramesSent += sent;
        counts.FramesSkipped += skipped;
    }

    void Publish(std::shared_ptr<const EncodedFrame> frame) {
        {
            const std::lock_guard lock(mutex);
            newest = std::move(frame);
        }
        // One hand-over waits at most: a busy network thread takes only the newest frame.
        if (!handOverPosted.exchange(true)) {
            net::post(io, [this] {
                handOverPosted = false;
                {
                    const std::lock_guard lock(mutex);
                    last = std::move(newest);
                    newest.reset();
                }
                if (!last) {
                    return;
                }
                Each([this](Socket& socket) { socket.Offer(last); });
            });
        }
    }

    void SetState(const PlayState& state) {
        net::post(io, [this, text = StateMessage(state)] {
            stateText = text;
            ToAll(text);
        });
    }

    void SendAll(std::string text) {
        net::post(io, [this, text = std::move(text)] { ToAll(text); });
    }

    void Send(std::uint64_t connection, std::string text) {
        net::post(io, [this, connection, text = std::move(text)]() mutable {
            if (auto socket = SocketOf(connection)) {
                socket->Queue(std::move(text));
            }
        });
    }

    std::optional<Request> NextRequest(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, wait, [this] { return !requests.empty(); })) {
            return std::nullopt;
        }
        Request request = requests.front();
        requests.pop_front();
        return request;
    }

    ServerCounts Stop() {
        if (thread.joinable()) {
            net::post(io, [this] {
                boost::system::error_code ignored;
                acceptor.close(ignored);
                acceptRetry.cancel();
                Each([this](Socket& socket) { closes += socket.Close() ? 1 : 0; });
                if (closes == 0) {
                    io.stop();
                    return;
                }
                // The thread ends once every close is through; connections
                // still busy after the limit (a browser that does not read) are cut.
                closing.expires_after(closeLimit);
                closing.async_wait([this](boost::system::error_code) { io.stop(); });
            });
            thread.join();
        }
        return counts;
    }

private:
    void Accept() {
        acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error == net::error::operation_aborted) {
                return;
            }
            if (OutOfResources(error)) {
                acceptWait =
                    std::min(acceptWait == acceptWait.zero() ? firstAcceptWait : acceptWait * 2, longestAcceptWait);
                acceptRetry.expires_after(acceptWait);
                acceptRetry.async_wait([this](boost::system::error_code waited) {
                    if (!waited && acceptor.is_open()) {
                        Accept();
                    }
                });
                return;
            }
            acceptWait = acceptWait.zero();
            if (!error) {
                ServeHttp(std::move(socket), *this);
            }
            Accept();
        });
    }

    void ToAll(const std::string& text) {
        Each([&text](Socket& socket) { socket.Queue(text); });
    }

    /// Calls `act` on every socket, over a copy of the list: a socket that
    /// `act` drops leaves the list at once.
    template <typename Act>
    void Each(Act act) {
        std::vector<std::shared_ptr<Socket>> open;
        open.reserve(sockets.size());
        for (const auto& [id, weak] : sockets) {
            if (auto socket = weak.lock()) {
                open.push_back(std::move(socket));
            }
        }
        for (const auto& socket : open) {
            act(*socket);
        }
    }

    const ServerOptions options;
    const Hello hello;
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer closing{io};
    net::steady_timer acceptRetry{io};
    std::chrono::milliseconds acceptWait{0};
    std::uint16_t port = 0;
    std::thread thread;

    /// The connection's socket while it is open; on the network thread.
    std::shared_ptr<Socket> SocketOf(std::uint64_t id) const {
        const auto found = sockets.find(id);
        return found == sockets.end() ? nullptr : found->second.lock();
    }

    // The network thread's.
    std::map<std::uint64_t, std::weak_ptr<Socket>> sockets;
    /// WebSockets from their upgrade to their end, and those of them that may control.
    std::size_t admitted = 0, admittedControl = 0;
    /// Closes started by Stop() and not yet through.
    std::size_t closes = 0;
    std::uint64_t nextId = 1;
    std::string stateText;
    std::shared_ptr<const EncodedFrame> last;
    ServerCounts counts;

    // Shared with the sensor loop.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Request> requests;
    std::shared_ptr<const EncodedFrame> newest;
    std::atomic<bool> handOverPosted{false};
};

Server::Server(const ServerOptions& options, const Hello& hello, const PlayState& state)
    : impl(std::make_unique<Impl>(options, hello, state)) {}

Server::~Server() = default;

std::uint16_t Server::Port() const noexcept {
    return impl->Port();
}

void Server::Publish(std::shared_ptr<const EncodedFrame> frame) {
    impl->Publish(std::move(frame));
}

void Server::SetState(const PlayState& state) {
    impl->SetState(state);
}

void Server::SendAll(std::string text) {
    impl->SendAll(std::move(text));
}

void Server::Send(std::uint64_t connection, std::string text) {
    impl->Send(connection, std::move(text));
}

std::optional<Request> Server::NextRequest(std::chrono::milliseconds wait) {
    return impl->NextRequest(wait);
}

ServerCounts Server::Stop() {
    return impl->Stop();
}

}  // namespace Orvo::Tool::Web
