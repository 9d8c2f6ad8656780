// orvo-openni view as its browsers see it: the tool runs as a child process on
// the virtual sensor (or a recording the test makes); the tests connect to it
// over loopback with Boost.Beast, as plain HTTP clients and as WebSockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The limit of every wait for the server: generous, for a machine busy
/// with other work; a test that passes never reaches it.
constexpr auto patience = 180s;

constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 480;

/// A clean folder for one test.
fs::path WorkFolder(const std::string& name) {
    const fs::path folder = fs::path(ORVO_WORK) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string FileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// Runs the tool to its end with `registry` as the module registry; its exit code.
int RunTool(const std::vector<std::string>& arguments, const char* registry) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("OPEN_NI_INSTALL_PATH", registry, 1);
        std::vector<char*> argv{const_cast<char*>(ORVO_TOOL)};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(ORVO_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// A limit of the child process (setrlimit): resource and value.
using Limit = std::pair<int, rlim_t>;

/// `orvo-openni view ... --port 0` as a child process, its address read from its output.
class ViewProcess {
public:
    explicit ViewProcess(const std::vector<std::string>& arguments, const char* registry = ORVO_SENSOR_REGISTRY,
                         const std::vector<Limit>& limits = {}) {
        std::array<int, 2> out{};
        if (pipe2(out.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            setenv("OPEN_NI_INSTALL_PATH", registry, 1);
            for (const auto& [resource, value] : limits) {
                const rlimit limit{value, value};
                if (setrlimit(resource, &limit) != 0) {
                    _exit(126);
                }
            }
            std::vector<std::string> all{ORVO_TOOL, "view", "--port", "0"};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& argument : all) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(ORVO_TOOL, argv.data());
            _exit(127);
        }
        close(out[1]);
        output = out[0];
        const std::regex open(R"(^Open http://([^/]+):(\d+)/(\?token=([0-9a-f]+))?$)");
        std::string line;
        while (ReadLine(line, Clock::now() + patience)) {
            std::smatch match;
            if (std::regex_match(line, match, open)) {
                host = match[1];
                port = static_cast<std::uint16_t>(std::stoi(match[2]));
                token = match[4];
                return;
            }
        }
        throw std::runtime_error("orvo-openni view printed no address; its output: " + printed);
    }
    ~ViewProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(output);
    }
    ViewProcess(const ViewProcess&) = delete;
    ViewProcess& operator=(const ViewProcess&) = delete;

    /// Sends `signal` and waits for the exit; its code, -1 when it does not end in time.
    int Stop(int signal = SIGTERM) {
        kill(pid, signal);
        const auto end = Clock::now() + patience;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid = -1;
        std::string line;
        // Its output ends with it.
        while (ReadLine(line, Clock::now() + patience)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    /// The server's resident memory, from /proc.
    [[nodiscard]] long ResidentKb() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    /// Its open file descriptors.
    [[nodiscard]] std::size_t Descriptors() const {
        const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    /// How long its network thread has been running or ready to run (waiting
    /// for a core), in seconds: a thread that never blocks counts all the
    /// time, however busy the machine, and one that sleeps next to none.
    [[nodiscard]] double NetworkRunnableSeconds() const {
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            if (FileText(task.path() / "comm") == "view-network\n") {
                // Nanoseconds on a core, nanoseconds waiting for one, time slices.
                std::istringstream schedule(FileText(task.path() / "schedstat"));
                std::uint64_t running = 0;
                std::uint64_t waiting = 0;
                schedule >> running >> waiting;
                return static_cast<double>(running + waiting) / 1e9;
            }
        }
        throw std::runtime_error("no thread named view-network");
    }

    std::string host;
    std::uint16_t port = 0;
    std::string token;
    /// What it printed so far.
    std::string printed;

private:
    bool ReadLine(std::string& line, Clock::time_point end) {
        line.clear();
        char c = 0;
        while (true) {
            pollfd ready{output, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0 || read(output, &c, 1) != 1) {
                return false;
            }
            printed += c;
            if (c == '\n') {
                return true;
            }
            line += c;
        }
    }

    pid_t pid = -1;
    int output = -1;
};

/// Runs `io` until `done` or the time is up; false when the time ran out.
bool RunUntil(net::io_context& io, const bool& done, Clock::duration limit = patience) {
    io.restart();
    const auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) {
        io.run_one_for(end - Clock::now());
    }
    return done;
}

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string contentType;
};

/// One HTTP request, written as given (the target is not normalised).
Reply Request(std::uint16_t port, const std::string& target, http::verb verb = http::verb::get,
              const std::string& host = "", const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    request.prepare_payload();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    bool done = false;
    Reply reply;
    http::async_write(socket, request, [&](beast::error_code error, std::size_t) {
        if (error) {
            done = true;
            return;
        }
        http::async_read(socket, buffer, parser, [&](beast::error_code, std::size_t) { done = true; });
    });
    if (!RunUntil(io, done) || !parser.is_header_done()) {
        return reply;
    }
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.contentType = std::string(parser.get()[http::field::content_type]);
    return reply;
}

/// A frame as the protocol lays it out.
struct Frame {
    json header;
    std::string payload;
};

/// A browser on /socket.
class Browser {
public:
    /// Connects and completes the upgrade; `origin` empty sends none.
    Browser(std::uint16_t port, const std::string& target = "/socket", std::optional<std::string> origin = {},
            std::optional<std::string> host = {}, int receiveBuffer = 0)
        : ws(io) {
        auto& socket = ws.next_layer();
        socket.open(tcp::v4());
        if (receiveBuffer > 0) {
            socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
        }
        socket.connect({net::ip::make_address("127.0.0.1"), port});
        const std::string hostHeader = host.value_or("127.0.0.1:" + std::to_string(port));
        const std::string originHeader = origin.value_or("http://" + hostHeader);
        ws.set_option(websocket::stream_base::decorator([originHeader](websocket::request_type& request) {
            if (!originHeader.empty()) {
                request.set(http::field::origin, originHeader);
            }
        }));
        ws.read_message_max(16 * 1024 * 1024);
        bool done = false;
        beast::error_code result;
        ws.async_handshake(response, hostHeader, target, [&](beast::error_code error) {
            result = error;
            done = true;
        });
        if (!RunUntil(io, done) || result) {
            lastStatus = response.result_int();
            throw beast::system_error(result ? result : beast::error_code(net::error::timed_out));
        }
    }

    /// The HTTP status that an upgrade with these headers gets.
    static unsigned UpgradeStatus(std::uint16_t port, const std::string& target, const std::string& origin,
                                  const std::string& host = "") {
        try {
            Browser browser(port, target, origin, host.empty() ? std::nullopt : std::optional<std::string>(host));
            return 101;
        } catch (const beast::system_error&) {
            return lastStatus;
        }
    }

    struct Message {
        bool text = false;
        std::string data;
        /// The connection ended: the code of the server's close frame, 0 without one.
        std::optional<std::uint16_t> closed;
    };

    /// The next message, or the end of the connection; nullopt when none comes in `limit`.
    std::optional<Message> Read(Clock::duration limit = patience) {
        bool done = false;
        beast::error_code result;
        buffer.clear();
        ws.async_read(buffer, [&](beast::error_code error, std::size_t) {
            result = error;
            done = true;
        });
        if (!RunUntil(io, done, limit)) {
            beast::get_lowest_layer(ws).cancel();
            RunUntil(io, done);
            return std::nullopt;
        }
        Message message;
        if (result) {
            // The close frame's code, also when answering it failed (the server had gone).
            message.closed = ws.reason().code;
            return message;
        }
        message.text = ws.got_text();
        message.data = beast::buffers_to_string(buffer.data());
        if (!message.text && acknowledges) {
            // As the page does: the server writes the next frame only once all but two are taken in.
            Send(json{{"type", "received"}, {"frames", ++framesTaken}}.dump());
        }
        return message;
    }

    /// Whether frames read are acknowledged, as the page acknowledges them.
    bool acknowledges = true;

    void Send(const std::string& text) {
        ws.text(true);
        bool done = false;
        ws.async_write(net::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
        RunUntil(io, done);
    }

    /// The next text message of `type`; messages of other types and frames
    /// that come first wait in the inbox.
    json Next(const std::string& type, Clock::duration limit = patience) {
        for (auto m = inbox.begin(); m != inbox.end(); ++m) {
            if (m->text && json::parse(m->data).at("type") == type) {
                json found = json::parse(m->data);
                inbox.erase(m);
                return found;
            }
        }
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            auto message = Read(end - Clock::now());
            if (!message || message->closed) {
                throw std::runtime_error("no \"" + type + "\" message came: " + Ended(message));
            }
            if (message->text && json::parse(message->data).at("type") == type) {
                return json::parse(message->data);
            }
            inbox.push_back(std::move(*message));
        }
        throw std::runtime_error("no \"" + type + "\" message came in time");
    }

    /// The next frame that `wanted` accepts, parsed and checked against the
    /// layout; frames before it are dropped, text messages wait in the inbox.
    Frame NextFrame(const std::function<bool(const Frame&)>& wanted = {}, Clock::duration limit = patience) {
        std::string seen;
        const auto accept = [&](const std::string& data) -> std::optional<Frame> {
            Frame frame = Parse(data);
            if (!wanted || wanted(frame)) {
                return frame;
            }
            seen += " " + frame.header.at("frameIndex").dump();
            return std::nullopt;
        };
        for (auto m = inbox.begin(); m != inbox.end();) {
            if (m->text) {
                ++m;
                continue;
            }
            auto frame = accept(m->data);
            m = inbox.erase(m);
            if (frame) {
                return *frame;
            }
        }
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            auto message = Read(end - Clock::now());
            if (!message || message->closed) {
                throw std::runtime_error("no such frame came: " + Ended(message) + "; frame indexes seen:" + seen);
            }
            if (message->text) {
                inbox.push_back(std::move(*message));
            } else if (auto frame = accept(message->data)) {
                return *frame;
            }
        }
        throw std::runtime_error("no such frame came in time; frame indexes seen:" + seen);
    }

    /// Forgets the frames waiting in the inbox (those that came before the
    /// text messages read since).
    void DropWaitingFrames() {
        std::erase_if(inbox, [](const Message& m) { return !m.text; });
    }

    /// The text messages waiting in the inbox.
    [[nodiscard]] std::vector<json> Texts() const {
        std::vector<json> texts;
        for (const Message& m : inbox) {
            if (m.text) {
                texts.push_back(json::parse(m.data));
            }
        }
        return texts;
    }

    static std::string Ended(const std::optional<Message>& message) {
        return message ? "the connection closed (code " + std::to_string(*message->closed) + ")" : "timed out";
    }

    static Frame Parse(const std::string& data) {
        if (data.size() < 4) {
            throw std::runtime_error("a frame of " + std::to_string(data.size()) + " bytes");
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = length << 8 | static_cast<std::uint8_t>(data[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ((4 + length) % 8, 0U);
        Frame frame{json::parse(data.substr(4, length)), data.substr(4 + length)};
        for (const json& stream : frame.header.at("streams")) {
            const std::size_t offset = stream.at("offset");
            const std::size_t bytes = stream.at("length");
            EXPECT_EQ(offset % 8, 0U) << stream;
            EXPECT_LE(offset + bytes, frame.payload.size()) << stream;
        }
        return frame;
    }

    /// The raw connection, for tests that misbehave on it.
    tcp::socket& Socket() { return ws.next_layer(); }

    /// The status of the last refused upgrade.
    static inline unsigned lastStatus = 0;

private:
    net::io_context io;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    websocket::response_type response;
    std::deque<Message> inbox;
    std::uint64_t framesTaken = 0;
};

/// The stream named `name` of a frame's header, or null.
const json* StreamOf(const Frame& frame, const std::string& name) {
    for (const json& stream : frame.header.at("streams")) {
        if (stream.at("name") == name) {
            return &stream;
        }
    }
    return nullptr;
}

/// The pixels of a stream sent as one zlib stream; empty when they do not
/// inflate to exactly `count` values.
std::vector<std::uint16_t> Inflated(const Frame& frame, const json& stream, std::size_t count) {
    const std::size_t offset = stream.at("offset");
    const std::size_t length = stream.at("length");
    std::vector<std::uint16_t> values(count);
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::size_t made = 0;
    if (libdeflate_zlib_decompress(inflater.get(), frame.payload.data() + offset, length, values.data(), count * 2,
                                   &made) != LIBDEFLATE_SUCCESS ||
        made != count * 2) {
        return {};
    }
    return values;
}

TEST(ViewerServer, ServesItsFilesAndNothingElse) {
    ViewProcess view({});
    const fs::path web(ORVO_WEB);
    const std::string index = FileText(web / "index.html");
    const struct {
        std::string target;
        unsigned status;
        std::string body;  // expected when not empty
    } cases[] = {
        {"/", 200, index},
        {"/index.html", 200, index},
        {"/?token=0123", 200, index},
        {"/viewer.js", 200, FileText(web / "viewer.js")},
        {"/decoder.js", 200, FileText(web / "decoder.js")},
        {"/palette.js", 200, FileText(web / "palette.js")},
        {"/viewer.css", 200, FileText(web / "viewer.css")},
        {"/three.module.js", 200, FileText(web / "node_modules/three/build/three.module.js")},
        {"/three.core.js", 200, FileText(web / "node_modules/three/build/three.core.js")},
        {"/OrbitControls.js", 200, FileText(web / "node_modules/three/examples/jsm/controls/OrbitControls.js")},
        {"/../index.html", 404, ""},
        {"/../../../../etc/passwd", 404, ""},
        {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
        {"/%2E%2E%2Findex.html", 404, ""},
        {"/..%2fetc/passwd", 404, ""},
        {"//etc/passwd", 404, ""},
        {"/etc/passwd", 404, ""},
        {"/./index.html", 404, ""},
        {"/index.html/", 404, ""},
        {"/INDEX.HTML", 404, ""},
        {"/web/", 404, ""},
        {"/node_modules/three/package.json", 404, ""},
        {"/package.json", 404, ""},
        {"/socket", 404, ""},
        {"http://127.0.0.1/etc/passwd", 404, ""},
        {"/" + std::string(8000, 'a'), 404, ""},
        // Past the header limit: refused before any look-up.
        {"/" + std::string(20000, 'a'), 431, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 60));
        const Reply reply = Request(view.port, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body.size(), c.body.size());
            EXPECT_TRUE(reply.body == c.body);
        }
        if (c.status == 404) {
            EXPECT_EQ(reply.body, "not found\n");
        }
    }
    // Module scripts and the decoder's module worker load only with a JavaScript type.
    for (const char* script : {"/viewer.js", "/decoder.js", "/palette.js"}) {
        EXPECT_EQ(Request(view.port, script).contentType, "text/javascript; charset=utf-8") << script;
    }
    EXPECT_EQ(Request(view.port, "/", http::verb::post).status, 405U);
    EXPECT_EQ(Request(view.port, "/", http::verb::delete_).status, 405U);
    // A name that resolves to this machine through DNS rebinding is not its own.
    EXPECT_EQ(Request(view.port, "/", http::verb::get, "evil.example:" + std::to_string(view.port)).status, 403U);
    EXPECT_EQ(Request(view.port, "/", http::verb::get, "127.0.0.1:1").status, 403U);
    EXPECT_EQ(Request(view.port, "/", http::verb::get, "localhost:" + std::to_string(view.port)).status, 200U);
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, RefusesWebSocketsFromOtherOrigins) {
    ViewProcess view({});
    const std::string self = "127.0.0.1:" + std::to_string(view.port);
    const struct {
        std::string target, origin, host;
        unsigned status;
    } cases[] = {
        {"/socket", "http://" + self, "", 101},
        {"/socket?token=x", "http://" + self, "", 101},
        {"/socket", "http://evil.example", "", 403},
        {"/socket", "https://" + self, "", 403},
        {"/socket", "http://" + self + ".evil.example", "", 403},
        {"/socket", "http://127.0.0.1", "", 403},
        // As long as this server's own origin, with the same scheme: another machine all the same.
        {"/socket", "http://127.0.0.2:" + std::to_string(view.port), "", 403},
        {"/socket", "http://" + std::string(self.size(), 'a'), "", 403},
        {"/socket", "null", "", 403},
        {"/socket", "", "", 403},
        // Origin and Host agree, but Host is not this machine's name (DNS rebinding).
        {"/socket", "http://evil.example:" + std::to_string(view.port), "evil.example:" + std::to_string(view.port),
         403},
        {"/other", "http://" + self, "", 404},
        {"/", "http://" + self, "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " from " + c.origin);
        EXPECT_EQ(Browser::UpgradeStatus(view.port, c.target, c.origin, c.host), c.status);
    }
    EXPECT_EQ(view.Stop(), 0);
}

// A key that is not 16 bytes in base64 is not a WebSocket client's: refused
// before the upgrade, as a bad request.
TEST(ViewerServer, RefusesUpgradesWithoutAProperKey) {
    ViewProcess view({});
    const std::string self = "127.0.0.1:" + std::to_string(view.port);
    const struct {
        std::optional<std::string> key;
        unsigned status;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", 101},
        {"AAAAAAAAAAAAAAAAAAAAAA==", 101},
        {"/+/+/+/+/+/+/+/+/+/+/w==", 101},
        {std::nullopt, 400},
        {"", 400},
        {"abc", 400},
        // 15 and 17 bytes.
        {"AAAAAAAAAAAAAAAAAAAA", 400},
        {"AAAAAAAAAAAAAAAAAAAAAAA=", 400},
        // 16 bytes' length, not base64.
        {"!!!!!!!!!!!!!!!!!!!!!!==", 400},
        {"dGhlIHNhbXBsZSBub25jZQ=A", 400},
        {"dGhlIHNhbXBsZSBub25jZQ= ", 400},
        // Bits past the 16th byte set: not what encoding 16 bytes gives.
        {"dGhlIHNhbXBsZSBub25jZR==", 400},
        {"dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.value_or("(none)"));
        std::vector<std::pair<std::string, std::string>> headers{{"Upgrade", "websocket"},
                                                                 {"Connection", "Upgrade"},
                                                                 {"Sec-WebSocket-Version", "13"},
                                                                 {"Origin", "http://" + self}};
        if (c.key) {
            headers.emplace_back("Sec-WebSocket-Key", *c.key);
        }
        EXPECT_EQ(Request(view.port, "/socket", http::verb::get, "", headers).status, c.status);
    }
    // Still served.
    Browser browser(view.port);
    browser.NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

/// `count` upgrades of /socket started at once, each on its own connection;
/// the status each got (101: accepted), every connection held open until all have theirs.
std::vector<unsigned> UpgradesAtOnce(std::uint16_t port, std::size_t count) {
    struct Attempt {
        explicit Attempt(net::io_context& io) : ws(io) {}
        websocket::stream<tcp::socket> ws;
        websocket::response_type response;
        unsigned status = 0;
    };
    net::io_context io;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<Attempt>> attempts;
    for (std::size_t i = 0; i < count; ++i) {
        auto attempt = std::make_unique<Attempt>(io);
        attempt->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        attempt->ws.set_option(websocket::stream_base::decorator(
            [host](websocket::request_type& request) { request.set(http::field::origin, "http://" + host); }));
        attempts.push_back(std::move(attempt));
    }
    std::size_t left = count;
    bool all = false;
    for (auto& attempt : attempts) {
        attempt->ws.async_handshake(attempt->response, host, "/socket",
                                    [&left, &all, a = attempt.get()](beast::error_code error) {
                                        a->status = error ? a->response.result_int() : 101;
                                        all = --left == 0;
                                    });
    }
    EXPECT_TRUE(RunUntil(io, all)) << left << " upgrades unanswered";
    std::vector<unsigned> statuses;
    for (const auto& attempt : attempts) {
        statuses.push_back(attempt->status);
    }
    return statuses;
}

/// Upgrades until one is accepted, for a server that frees room by itself.
std::unique_ptr<Browser> BrowserOnceRoom(std::uint16_t port, const std::string& target = "/socket") {
    const auto end = Clock::now() + patience;
    while (Clock::now() < end) {
        try {
            return std::make_unique<Browser>(port, target);
        } catch (const beast::system_error&) {
            if (Browser::lastStatus != 503) {
                throw;
            }
        }
        // The poll's pace, not a wait for a time: room comes when the server frees it.
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("no room came for a browser");
}

// At most 32 browsers, counted from their upgrade: of 200 at once, 32 are in
// and the others get 503; once they go, others come in.
TEST(ViewerServer, CountsBrowsersFromTheirUpgrade) {
    ViewProcess view({});
    const std::vector<unsigned> statuses = UpgradesAtOnce(view.port, 200);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 101U), 32);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503U), 168);
    BrowserOnceRoom(view.port)->NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

// Browsers that say nothing, not even the answer to a ping, are dropped; and
// those without the token cannot take the room of one that has it.
TEST(ViewerServer, DropsSilentBrowsersAndKeepsRoomForControl) {
    ViewProcess view({"--listen", "127.0.0.1"});
    std::vector<std::unique_ptr<Browser>> silent;
    for (;;) {
        try {
            silent.push_back(std::make_unique<Browser>(view.port));
        } catch (const beast::system_error&) {
            ASSERT_EQ(Browser::lastStatus, 503U);
            break;
        }
        ASSERT_LE(silent.size(), 32U);
    }
    EXPECT_EQ(silent.size(), 28U);
    Browser control(view.port, "/socket?token=" + view.token);
    EXPECT_EQ(control.Next("hello").at("control"), true);
    // None of them reads, so none answers the server's pings: all are let go,
    // and a page that may only watch finds room again.
    BrowserOnceRoom(view.port)->NextFrame();
    std::optional<Browser::Message> message;
    do {
        message = silent.front()->Read();
    } while (message && !message->closed);
    EXPECT_TRUE(message) << "a silent browser's connection stayed open";
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, SendsHelloStateAndFramesOfTheSensor) {
    ViewProcess view({});
    Browser browser(view.port);
    const json hello = browser.Next("hello");
    EXPECT_EQ(hello.at("source"), "sensor");
    EXPECT_EQ(hello.at("name"), "VirtualSensor.xml");
    EXPECT_EQ(hello.at("width"), width);
    EXPECT_EQ(hello.at("height"), height);
    EXPECT_GT(hello.at("fov").at("horizontal").get<double>(), 0.5);
    EXPECT_GT(hello.at("fov").at("vertical").get<double>(), 0.3);
    EXPECT_EQ(hello.at("depthUnitMm"), 1);
    EXPECT_GT(hello.at("maxDepth").get<int>(), 1000);
    EXPECT_EQ(hello.at("streams"), json({"depth", "image", "labels"}));
    EXPECT_TRUE(hello.at("frames").is_null());
    EXPECT_EQ(hello.at("control"), true);
    EXPECT_EQ(hello.at("canRecord"), false);
    const json state = browser.Next("state");
    EXPECT_EQ(state.at("playing"), true);
    EXPECT_TRUE(state.at("recording").is_null());

    std::uint32_t lastId = 0;
    std::uint64_t lastSent = 0;
    for (int i = 0; i < 10; ++i) {
        const Frame frame = browser.NextFrame();
        const json& header = frame.header;
        EXPECT_GT(header.at("frameId").get<std::uint32_t>(), lastId);
        lastId = header.at("frameId");
        EXPECT_TRUE(header.at("frameIndex").is_null());
        EXPECT_GT(header.at("sent").get<std::uint64_t>(), lastSent);
        lastSent = header.at("sent");
        EXPECT_TRUE(header.at("timestamp").is_number_unsigned());
        // When the update returned, on this machine's clock: the page's update-to-paint latency.
        const std::chrono::duration<double, std::milli> now = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_NEAR(header.at("updatedAt").get<double>(), now.count(), 60000.0);
        const json* depth = StreamOf(frame, "depth");
        const json* image = StreamOf(frame, "image");
        const json* labels = StreamOf(frame, "labels");
        ASSERT_TRUE(depth && image && labels) << header.at("streams");
        EXPECT_EQ(depth->at("format"), "u16");
        EXPECT_EQ(depth->at("encoding"), "deflate");
        EXPECT_EQ(image->at("format"), "rgb8");
        EXPECT_EQ(image->at("encoding"), "jpeg");
        EXPECT_EQ(labels->at("encoding"), "deflate");
        EXPECT_EQ(depth->at("width"), width);
        // Depth and labels inflate to whole pictures, the image is a JPEG,
        // and the room is in view: some depth pixels are set.
        const std::vector<std::uint16_t> values = Inflated(frame, *depth, width * height);
        EXPECT_EQ(Inflated(frame, *labels, width * height).size(), width * height);
        const std::size_t imageAt = image->at("offset");
        EXPECT_EQ(frame.payload.substr(imageAt, 2), "\xFF\xD8");
        EXPECT_GT(std::count_if(values.begin(), values.end(), [](std::uint16_t v) { return v != 0; }),
                  width * height / 2);
    }
    EXPECT_EQ(view.Stop(SIGINT), 0);
}

TEST(ViewerServer, SendsUserEventsAndSkeletons) {
    ViewProcess view({});
    Browser browser(view.port);
    const json entered = browser.Next("event");
    EXPECT_EQ(entered.at("event"), "new-user");
    const int user = entered.at("user");
    EXPECT_GT(user, 0);
    EXPECT_GT(entered.at("frameId").get<std::uint32_t>(), 0U);
    // The user is calibrated, then tracked with joints in view.
    const Frame tracked = browser.NextFrame([](const Frame& frame) {
        for (const json& u : frame.header.at("users")) {
            if (u.at("state") == "tracked") {
                return true;
            }
        }
        return false;
    });
    std::set<std::string> events;
    for (const json& message : browser.Texts()) {
        if (message.at("type") == "event") {
            events.insert(message.at("event").get<std::string>());
        }
    }
    // The end of the calibration may be told after the first frame that shows the user tracked.
    while (events.count("calibration-complete") == 0) {
        events.insert(browser.Next("event").at("event").get<std::string>());
    }
    EXPECT_TRUE(events.count("calibration-start") == 1 && events.count("calibration-complete") == 1)
        << json(browser.Texts());
    const std::set<std::string> names{
        "head",        "neck",        "torso",      "waist",           "left_collar",  "left_shoulder",
        "left_elbow",  "left_wrist",  "left_hand",  "left_fingertip",  "right_collar", "right_shoulder",
        "right_elbow", "right_wrist", "right_hand", "right_fingertip", "left_hip",     "left_knee",
        "left_ankle",  "left_foot",   "right_hip",  "right_knee",      "right_ankle",  "right_foot"};
    for (const json& u : tracked.header.at("users")) {
        if (u.at("state") != "tracked") {
            continue;
        }
        EXPECT_EQ(u.at("centerOfMass").size(), 3U);
        ASSERT_GE(u.at("joints").size(), 10U);
        for (const json& joint : u.at("joints")) {
            EXPECT_EQ(names.count(joint.at("name").get<std::string>()), 1U) << joint;
            EXPECT_GT(joint.at("position").at(2).get<double>(), 0) << joint;
            // In view, give or take a limb outside the picture.
            const double column = joint.at("projective").at(0);
            const double row = joint.at("projective").at(1);
            EXPECT_TRUE(column > -1.0 * width && column < 2.0 * width && row > -1.0 * height && row < 2.0 * height)
                << joint;
            EXPECT_GE(joint.at("confidence").get<double>(), 0);
            EXPECT_LE(joint.at("confidence").get<double>(), 1);
        }
    }
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, AnswersEveryBadMessageWithAnError) {
    ViewProcess view({});
    Browser browser(view.port);
    browser.Next("hello");
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const struct {
        std::string message;
        std::string error;  // part of the reply
    } cases[] = {
        {"", "not JSON"},
        {"not json", "not JSON"},
        {"{\"type\":", "not JSON"},
        {deep, "JSON object"},
        {"[]", "JSON object"},
        {"42", "JSON object"},
        {"{}", "\"type\" must be a string"},
        {R"({"type":5})", "\"type\" must be a string"},
        {R"({"type":"fly"})", "unknown message type \"fly\""},
        {R"({"type":")" + std::string(100, 'x') + "\"}", "unknown message type"},
        {R"({"type":"seek"})", "\"frame\" must be"},
        {R"({"type":"seek","frame":-1})", "from 0"},
        {R"({"type":"seek","frame":1e300})", "a whole number"},
        {R"({"type":"seek","frame":"NaN"})", "a whole number"},
        {R"({"type":"seek","frame":99999999999999999999})", "a whole number"},
        {R"({"type":"seek","frame":4294967296})", "from 0"},
        {R"({"type":"seek","frame":2.5})", "a whole number"},
        {R"({"type":"step","by":2})", "1 or -1"},
        {R"({"type":"step","by":"1"})", "1 or -1"},
        {R"({"type":"speed","value":-1})", "from 0"},
        {R"({"type":"speed","value":1e300})", "from 0"},
        {R"({"type":"speed","value":"NaN"})", "a number"},
        {R"({"type":"speed","value":null})", "a number"},
        {R"({"type":"repeat","value":1})", "true or false"},
        {R"({"type":"received"})", "\"frames\" must be"},
        {R"({"type":"received","frames":-3})", "from 0"},
        {R"({"type":"received","frames":1.5})", "a whole number"},
        // Well formed, but a live sensor has no player, and this one no record folder.
        {R"({"type":"play"})", "live sensor"},
        {R"({"type":"seek","frame":3})", "live sensor"},
        {R"({"type":"record-start"})", "--record-dir"},
        {R"({"type":"record-stop"})", "not recording"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        browser.Send(c.message);
        const json reply = browser.Next("error");
        EXPECT_NE(reply.at("message").get<std::string>().find(c.error), std::string::npos) << reply;
    }
    // Still served.
    browser.NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, ClosesAConnectionThatBreaksTheRules) {
    ViewProcess view({});
    const struct {
        std::string message;
        /// None where the server may close before the browser has sent it all (a reset).
        std::optional<websocket::close_code> code;
    } cases[] = {
        {R"({"type":"pause","padding":")" + std::string(4096, 'x') + "\"}", websocket::close_code::too_big},
        {std::string(1024 * 1024, ' '), std::nullopt},
        // Text that is not UTF-8.
        {"{\"type\":\"\xff\xfe\"}", websocket::close_code::bad_payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        Browser browser(view.port);
        browser.Next("hello");
        browser.Send(c.message);
        std::optional<Browser::Message> message;
        do {
            message = browser.Read();
        } while (message && !message->closed);
        ASSERT_TRUE(message);
        if (c.code) {
            EXPECT_EQ(*message->closed, static_cast<std::uint16_t>(*c.code));
        }
    }
    // Another browser is still served.
    Browser other(view.port);
    other.NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

// A page that has not taken in the frames written to it gets no more: its
// next frame, once it says it took them, is the newest, not one that waited
// in the sockets' buffers. A count beyond the frames written changes nothing.
TEST(ViewerServer, APageGetsTheNewestFrameOnceItHasTakenInThoseWritten) {
    ViewProcess view({});
    Browser browser(view.port);
    browser.acknowledges = false;
    const Frame first = browser.NextFrame();
    const Frame second = browser.NextFrame();
    EXPECT_EQ(second.header.at("skipped"), 0);
    // Several frames published, none of them written: another page that
    // takes in every frame it gets sees them go by (the first it gets on
    // joining may be one from before; a slow loop's frame ids jump, so the
    // frames are counted, not their ids).
    Browser other(view.port);
    for (int i = 0; i < 8; ++i) {
        other.NextFrame();
    }
    // More than were written: counts as the two.
    browser.Send(R"({"type":"received","frames":1000000})");
    const Frame third = browser.NextFrame();
    EXPECT_EQ(third.header.at("sent"), 3);
    EXPECT_GT(third.header.at("frameId").get<std::uint32_t>(), second.header.at("frameId").get<std::uint32_t>() + 3)
        << "the frame after a pause was not the newest";
    EXPECT_GT(third.header.at("skipped").get<std::uint64_t>(), 3U);
    EXPECT_GT(second.header.at("frameId").get<std::uint32_t>(), first.header.at("frameId").get<std::uint32_t>());
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, SlowAndVanishingBrowsersNeitherHoldBackTheOthersNorGrowTheServer) {
    ViewProcess view({});
    // One that never reads, with a small receive buffer: its frames pile up at once.
    Browser stuck(view.port, "/socket", std::nullopt, std::nullopt, 4096);
    Browser first(view.port);
    Browser second(view.port);
    // One that goes away in the middle of a frame.
    {
        Browser vanishing(view.port);
        vanishing.Next("hello");
        std::array<char, 1000> part{};
        boost::system::error_code ignored;
        vanishing.NextFrame();
        (void)vanishing.Socket().read_some(net::buffer(part), ignored);
        vanishing.Socket().close(ignored);
    }
    // The server's allocations settle in the first few seconds (about 11 MB
    // here, the same after 8 s as after 16): memory is read after them.
    for (int i = 0; i < 120; ++i) {
        first.NextFrame();
        second.NextFrame();
    }
    const long before = view.ResidentKb();
    std::uint64_t firstFrames = 0;
    std::uint64_t secondFrames = 0;
    // What the stuck browser's frames would take, were they kept for it.
    std::uint64_t keptBytes = 0;
    // About 8 s of the sensor's frames.
    constexpr int kFrames = 240;
    for (int i = 0; i < kFrames; ++i) {
        const Frame frame = first.NextFrame();
        firstFrames += frame.header.at("sent") > 0 ? 1 : 0;
        keptBytes += frame.payload.size();
        secondFrames += second.NextFrame().header.at("sent") > 0 ? 1 : 0;
    }
    const long after = view.ResidentKb();
    EXPECT_EQ(firstFrames, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(secondFrames, static_cast<std::uint64_t>(kFrames));
    // Half of what keeping the stuck browser's frames would add: a bound that
    // follows the frames' size (about 100 kB each, compressed).
    const auto boundKb = static_cast<long>(keptBytes / 1024 / 2);
    EXPECT_LT(after - before, boundKb) << "resident memory went from " << before << " kB to " << after << " kB";
    EXPECT_EQ(view.Stop(), 0);
}

/// A recording of `frames` frames of the virtual sensor, made by `orvo-openni record`.
fs::path MakeRecording(const fs::path& folder, int frames) {
    const fs::path file = folder / "room.oni";
    EXPECT_EQ(RunTool({"record", file.string(), "--frames", std::to_string(frames)}, ORVO_FAST_REGISTRY), 0);
    return file;
}

// Out of file descriptors, the server waits for one to be freed instead of
// retrying accept() at once in a loop that takes a core, and serves again
// once some are. A played recording that has ended: nothing else wakes the
// server's network thread.
TEST(ViewerServer, WaitsForADescriptorWhenOutOfThem) {
    const fs::path recording = MakeRecording(WorkFolder("descriptors"), 30);
    constexpr rlim_t descriptors = 256;
    ViewProcess view({recording.string()}, ORVO_FAST_REGISTRY, {{RLIMIT_NOFILE, descriptors}});
    Browser browser(view.port);
    while (browser.Next("state").at("playing") == true) {
    }
    net::io_context io;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(io).connect({net::ip::make_address("127.0.0.1"), view.port});
    }
    const auto end = Clock::now() + patience;
    while (view.Descriptors() < descriptors) {
        ASSERT_LT(Clock::now(), end) << "the server holds " << view.Descriptors() << " descriptors";
        std::this_thread::sleep_for(20ms);
    }
    // Out of descriptors for as long as the idle connections stay: a thread
    // retrying at once is runnable the whole 2 s (measured: 2.03 s), one that
    // waits next to none of it (0.04 s); half of it is a bound that a busy
    // machine's queue for the cores does not reach.
    const double before = view.NetworkRunnableSeconds();
    std::this_thread::sleep_for(2s);
    const double runnable = view.NetworkRunnableSeconds() - before;
    EXPECT_LT(runnable, 1.0) << "the network thread was runnable " << runnable << " s of 2 s out of descriptors";
    idle.clear();
    EXPECT_EQ(Request(view.port, "/").status, 200U);
    browser.NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, ControlsThePlayer) {
    const fs::path folder = WorkFolder("player");
    const fs::path recording = MakeRecording(folder, 30);
    ViewProcess view({recording.string()}, ORVO_FAST_REGISTRY);
    Browser browser(view.port);
    const json hello = browser.Next("hello");
    EXPECT_EQ(hello.at("source"), "recording");
    EXPECT_EQ(hello.at("name"), "room.oni");
    EXPECT_EQ(hello.at("frames"), 30);
    EXPECT_EQ(hello.at("canRecord"), false);
    browser.Next("state");
    const auto at = [&browser](int index) {
        return browser.NextFrame([index](const Frame& frame) { return frame.header.at("frameIndex") == index; }).header;
    };
    const auto state = [&browser](const std::string& message) {
        browser.Send(message);
        return browser.Next("state");
    };
    EXPECT_EQ(state(R"({"type":"pause"})").at("playing"), false);
    EXPECT_EQ(state(R"({"type":"seek","frame":5})").at("playing"), false);
    const json fifth = at(5);
    EXPECT_EQ(state(R"({"type":"step","by":1})").at("playing"), false);
    const json sixth = at(6);
    EXPECT_GT(sixth.at("frameId").get<std::uint32_t>(), fifth.at("frameId").get<std::uint32_t>());
    state(R"({"type":"step","by":-1})");
    EXPECT_EQ(at(5).at("frameId"), fifth.at("frameId"));
    state(R"({"type":"seek","frame":0})");
    at(0);
    state(R"({"type":"seek","frame":29})");
    at(29);
    for (const char* refused :
         {R"({"type":"seek","frame":30})", R"({"type":"step","by":1})", R"({"type":"record-start"})"}) {
        SCOPED_TRACE(refused);
        browser.Send(refused);
        browser.Next("error");
    }
    state(R"({"type":"seek","frame":0})");
    at(0);
    state(R"({"type":"step","by":1})");
    at(1);
    EXPECT_EQ(state(R"({"type":"speed","value":0})").at("speed"), 0);
    EXPECT_EQ(state(R"({"type":"speed","value":4})").at("speed"), 4);
    EXPECT_EQ(state(R"({"type":"repeat","value":true})").at("repeat"), true);
    EXPECT_EQ(state(R"({"type":"play"})").at("playing"), true);
    // Repeat on: playback passes the end and starts again.
    at(29);
    at(0);
    EXPECT_EQ(state(R"({"type":"repeat","value":false})").at("repeat"), false);
    // Repeat off: it stops at the end, and play starts again from the first frame.
    at(29);
    EXPECT_EQ(browser.Next("state").at("playing"), false);
    EXPECT_EQ(state(R"({"type":"play"})").at("playing"), true);
    at(0);
    EXPECT_EQ(view.Stop(), 0);
}

/// Whether `file` plays as a recording.
bool Plays(const fs::path& file) {
    return RunTool({"info", file.string()}, ORVO_FAST_REGISTRY) == 0;
}

TEST(ViewerServer, RecordsTheSensorIntoNewFilesOnly) {
    const fs::path folder = WorkFolder("record");
    // Files of every name the next seconds' recordings could take: none is touched.
    std::vector<fs::path> existing;
    for (int s = 0; s < 20; ++s) {
        const std::time_t when = std::time(nullptr) + s;
        std::tm local{};
        localtime_r(&when, &local);
        std::array<char, 40> name{};
        std::strftime(name.data(), name.size(), "view-%Y%m%d-%H%M%S.oni", &local);
        existing.push_back(folder / name.data());
        std::ofstream(existing.back()) << "keep";
    }
    ViewProcess view({"--record-dir", folder.string()});
    Browser browser(view.port);
    EXPECT_EQ(browser.Next("hello").at("canRecord"), true);
    browser.Next("state");
    std::set<std::string> made;
    for (int round = 0; round < 2; ++round) {
        browser.Send(R"({"type":"record-start"})");
        const json started = browser.Next("state");
        ASSERT_TRUE(started.at("recording").is_string()) << started;
        // Frames that came before the state were made before the start.
        browser.DropWaitingFrames();
        browser.Send(R"({"type":"record-start"})");
        EXPECT_NE(browser.Next("error").at("message").get<std::string>().find("already recording"), std::string::npos);
        // Let the recording run for a while. How many frames it gets depends
        // on the loop's pace (a slow build updates less often than the
        // sensor makes frames), and the frame waiting when the state was
        // sent may be from before the start: the three after it are the recording's.
        auto last = browser.NextFrame().header.at("frameId").get<std::uint32_t>();
        for (int frame = 0; frame < 3; ++frame) {
            last = browser.NextFrame([last](const Frame& next) { return next.header.at("frameId") > last; })
                       .header.at("frameId")
                       .get<std::uint32_t>();
        }
        browser.Send(R"({"type":"record-stop"})");
        const json recorded = browser.Next("recorded");
        EXPECT_EQ(recorded.at("file"), started.at("recording"));
        EXPECT_GE(recorded.at("frames").get<int>(), 2);
        EXPECT_TRUE(browser.Next("state").at("recording").is_null());
        made.insert(recorded.at("file").get<std::string>());
        EXPECT_TRUE(Plays(folder / recorded.at("file").get<std::string>())) << recorded;
    }
    EXPECT_EQ(made.size(), 2U);
    for (const auto& file : existing) {
        EXPECT_EQ(FileText(file), "keep") << file;
    }
    EXPECT_EQ(view.Stop(), 0);
    // Nothing else left in the folder: no temporary file.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
              existing.size() + made.size());
}

// A recording from the page that runs out of room ends with its frames kept;
// every page is told, and the viewer goes on serving.
TEST(ViewerServer, KeepsARecordingThatRunsOutOfRoomAndGoesOn) {
    const fs::path folder = WorkFolder("out-of-room");
    // A few frames of depth and image; the tool ignores SIGXFSZ, so a write past it fails instead of killing it.
    ViewProcess view({"--record-dir", folder.string()}, ORVO_SENSOR_REGISTRY, {{RLIMIT_FSIZE, 8 << 20}});
    Browser browser(view.port);
    Browser watcher(view.port);
    browser.Next("state");
    browser.Send(R"({"type":"record-start"})");
    const json started = browser.Next("state");
    ASSERT_TRUE(started.at("recording").is_string()) << started;
    for (Browser* page : {&browser, &watcher}) {
        const std::string error = page->Next("error").at("message");
        EXPECT_NE(error.find("file size limit"), std::string::npos) << error;
        EXPECT_NE(error.find("the frames recorded before it are in " + started.at("recording").get<std::string>()),
                  std::string::npos)
            << error;
        const json recorded = page->Next("recorded");
        EXPECT_EQ(recorded.at("file"), started.at("recording"));
        EXPECT_GE(recorded.at("frames").get<int>(), 1);
        page->DropWaitingFrames();
        page->NextFrame();
    }
    EXPECT_TRUE(browser.Next("state").at("recording").is_null());
    const fs::path file = folder / started.at("recording").get<std::string>();
    EXPECT_TRUE(Plays(file)) << file;
    // Recording again: refused at once, or ended the same way; the server stays.
    browser.Send(R"({"type":"record-start"})");
    browser.Next("error");
    browser.NextFrame();
    EXPECT_EQ(view.Stop(), 0);
}

TEST(ViewerServer, StopsOnCtrlCWithTheRecordingComplete) {
    const fs::path folder = WorkFolder("interrupted");
    ViewProcess view({"--record-dir", folder.string()});
    Browser browser(view.port);
    browser.Next("state");
    browser.Send(R"({"type":"record-start"})");
    const json started = browser.Next("state");
    for (int i = 0; i < 5; ++i) {
        browser.NextFrame();
    }
    EXPECT_EQ(view.Stop(SIGINT), 0);
    const fs::path file = folder / started.at("recording").get<std::string>();
    EXPECT_TRUE(Plays(file)) << file;
    // The browser was told that the server goes away.
    std::optional<Browser::Message> message;
    do {
        message = browser.Read();
    } while (message && !message->closed);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message->closed, static_cast<std::uint16_t>(websocket::close_code::going_away));
}

TEST(ViewerServer, ControlNeedsTheTokenWhenListeningBeyondTheDefault) {
    const fs::path folder = WorkFolder("token");
    ViewProcess view({"--listen", "127.0.0.1", "--record-dir", folder.string()});
    ASSERT_EQ(view.token.size(), 32U);
    EXPECT_EQ(Request(view.port, "/?token=" + view.token).status, 200U);
    const struct {
        std::string query;
        bool control;
    } cases[] = {
        {"", false},
        {"?token=", false},
        {"?token=" + view.token.substr(0, 31), false},
        {"?token=" + view.token + "0", false},
        {"?token=" + std::string(32, '0'), false},
        {"?x=1&token=" + view.token, true},
        {"?token=" + view.token, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Browser browser(view.port, "/socket" + c.query);
        EXPECT_EQ(browser.Next("hello").at("control"), c.control);
        browser.Next("state");
        // Watching needs no token.
        browser.NextFrame();
        browser.Send(R"({"type":"record-stop"})");
        const json reply = browser.Next("error");
        EXPECT_EQ(reply.at("message").get<std::string>().find("token") != std::string::npos, !c.control) << reply;
    }
    EXPECT_EQ(view.Stop(), 0);
    EXPECT_TRUE(fs::is_empty(folder));
}

/// The figures of docs/performance.md, when asked for:
///   ORVO_VIEWER_SERVER_MEASURE=SECONDS build/tests/viewer/orvo_openni_viewer_tests --gtest_filter='*Measure*'
/// Two browsers on loopback take every frame they can for SECONDS; then the
/// server's own summary gives its CPU time per frame.
TEST(ViewerServer, MeasuresFramesToTwoBrowsers) {
    const char* asked = std::getenv("ORVO_VIEWER_SERVER_MEASURE");
    if (asked == nullptr) {
        GTEST_SKIP() << "ORVO_VIEWER_SERVER_MEASURE=SECONDS measures";
    }
    const auto seconds = std::chrono::duration<double>(std::stod(asked));
    ViewProcess view({});
    std::array<std::unique_ptr<Browser>, 2> browsers{std::make_unique<Browser>(view.port),
                                                     std::make_unique<Browser>(view.port)};
    std::array<std::pair<json, json>, 2> ends;
    std::array<std::uint64_t, 2> counts{};
    std::array<std::thread, 2> readers;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
    for (std::size_t b = 0; b < 2; ++b) {
        readers[b] = std::thread([&, b] {
            ends[b].first = browsers[b]->NextFrame().header;
            while (Clock::now() < end) {
                ends[b].second = browsers[b]->NextFrame().header;
                ++counts[b];
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (std::size_t b = 0; b < 2; ++b) {
        const auto ids = ends[b].second.at("frameId").get<double>() - ends[b].first.at("frameId").get<double>();
        std::printf(
            "viewer server figures: browser %zu: %.1f frames a second received, %.1f frame ids a second "
            "made, %llu skipped for it\n",
            b + 1, static_cast<double>(counts[b]) / seconds.count(), ids / seconds.count(),
            static_cast<unsigned long long>(ends[b].second.at("skipped").get<std::uint64_t>() -
                                            ends[b].first.at("skipped").get<std::uint64_t>()));
    }
    browsers = {};
    EXPECT_EQ(view.Stop(SIGINT), 0);
    std::istringstream summary(view.printed);
    for (std::string line; std::getline(summary, line);) {
        if (line.find("frames:") != std::string::npos || line.find("CPU") != std::string::npos) {
            std::printf("viewer server figures: %s\n", line.c_str());
        }
    }
}

}  // namespace
