// Configuration paths that the framework's own loader mishandles, against the
// real framework: a directory (unbounded allocation, a leaked descriptor per
// attempt), a FIFO (blocks for ever), and texts that would open another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "ScratchPaths.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using std::string_literals::operator""s;

constexpr const char* CorruptFileText = "00010014: The file is corrupted!";

std::size_t DescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

/// The type and message of what building a Context from `path` threw.
template <typename Path>
std::string Failure(const Path& path) {
    try {
        Context context(path);
    } catch (const std::exception& e) {
        return std::string(typeid(e) == typeid(std::runtime_error)      ? "runtime_error: "
                           : typeid(e) == typeid(std::invalid_argument) ? "invalid_argument: "
                                                                        : "other exception: ") +
               e.what();
    }
    return "nothing thrown";
}

class ConfigurationPathRuntimeTest : public ::testing::Test {
protected:
    ModuleRegistry registry{{SampleModule()}};
    ScratchPaths paths{"<OpenNI><ProductionNodes><Node type=\"Depth\"/></ProductionNodes></OpenNI>\n"};

    /// A good context still works: the framework is not left without descriptors.
    void ExpectGoodContext() {
        Context context(paths.Regular().string());
        EXPECT_EQ(context.Start(), Status::Ok);
        EXPECT_NO_THROW(context.WaitAndUpdateAll());
    }
};

TEST_F(ConfigurationPathRuntimeTest, DirectoriesAndDevicesAreRefusedWithoutLeaking) {
    const std::size_t before = DescriptorCount();
    // A little more than the usual limit of 1,024 descriptors, which the
    // framework's loader used to exhaust.
    for (int attempt = 0; attempt < 1100; ++attempt) {
        const std::string failure = Failure(paths.Directory().string());
        if (failure != "runtime_error: "s + CorruptFileText) {
            FAIL() << "attempt " << attempt << ": " << failure;
        }
    }
    EXPECT_EQ(DescriptorCount(), before);
    EXPECT_EQ(Failure(paths.Folder().wstring()), "runtime_error: "s + CorruptFileText);
    EXPECT_EQ(Failure("/dev/zero"), "runtime_error: "s + CorruptFileText);
    EXPECT_EQ(DescriptorCount(), before);
    ExpectGoodContext();
}

TEST_F(ConfigurationPathRuntimeTest, FifoIsRefusedWithoutOpeningIt) {
    // A writer that can open the FIFO without blocking shows a reader has it
    // open: the framework's loader, blocked. Opening and closing it then lets
    // that reader see the end of the file, so a regression fails instead of hanging.
    std::atomic<bool> done{false};
    std::atomic<bool> readerSeen{false};
    std::thread watcher([&] {
        while (!done) {
            const int fd = ::open(paths.Fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                readerSeen = true;
                ::close(fd);
            }
            std::this_thread::yield();
        }
    });
    const std::string direct = Failure(paths.Fifo().string());
    const std::string linked = Failure(paths.LinkToFifo().c_str());
    done = true;
    watcher.join();
    EXPECT_EQ(direct, "runtime_error: "s + CorruptFileText);
    EXPECT_EQ(linked, "runtime_error: "s + CorruptFileText);
    EXPECT_FALSE(readerSeen) << "the FIFO was opened for reading";
}

TEST_F(ConfigurationPathRuntimeTest, UnreadableFileIsRefused) {
    if (!ScratchPaths::PermissionsBind()) {
        GTEST_SKIP() << "running as root, which reads files whatever their permissions";
    }
    EXPECT_EQ(Failure(paths.Unreadable().string()), "runtime_error: "s + CorruptFileText);
}

TEST_F(ConfigurationPathRuntimeTest, MissingFileIsTheFrameworksOwnStatus) {
    EXPECT_EQ(Failure(paths.Missing().string()), "runtime_error: 00020004: File not found!");
}

TEST_F(ConfigurationPathRuntimeTest, TextsThatWouldOpenAnotherFileAreRefused) {
    // Each would open the good configuration, which is not the path given.
    const std::string good = paths.Regular().string();
    const std::string nulAt = "invalid_argument: configuration path: a NUL character at position " +
                              std::to_string(good.size()) + " would cut the path short";
    EXPECT_EQ(Failure(good + "\0.bak"s), nulAt);
    EXPECT_EQ(Failure(paths.Regular().wstring() + L"\0.bak"s), nulAt);

    // In the C locale the framework would get "caf?.xml", a file of its own.
    std::filesystem::copy_file(paths.Regular(), paths.Folder() / "caf?.xml");
    struct LocaleGuard {
        std::string saved = std::setlocale(LC_CTYPE, nullptr);
        ~LocaleGuard() { std::setlocale(LC_CTYPE, saved.c_str()); }
    } guard;
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    const std::wstring accented = (paths.Folder() / "caf").wstring() + L"\u00e9.xml";
    EXPECT_EQ(Failure(accented), "invalid_argument: configuration path: the character U+00E9 at position " +
                                     std::to_string(accented.size() - 5) +
                                     " has no exact form in the current locale's encoding");
    EXPECT_EQ(Failure(accented.c_str()), Failure(accented));

    // Where the locale can write it, the same text opens the file of that name.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::filesystem::copy_file(paths.Regular(), paths.Folder() / "caf\xc3\xa9.xml");
    Context exact(accented);
    EXPECT_EQ(exact.Start(), Status::Ok);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
