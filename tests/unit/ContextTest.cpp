#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Context.hpp"
#include "Orvo/OpenNI/Errors.hpp"
#include "context/LicensesFile.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::IsNull;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

class ContextTest : public FakeTest {
protected:
    XnContext* const handle = FakeHandle<XnContext>(3);

    std::uintptr_t contexts = 10;

    /// Expects one xnInitFromXmlFile with `path` and `errors`, succeeding with
    /// a context of its own that is shut down once.
    void ExpectInitFromXml(const ::testing::Matcher<const XnChar*>& path, XnEnumerationErrors* errors = nullptr) {
        XnContext* made = FakeHandle<XnContext>(++contexts);
        EXPECT_CALL(fake, xnInitFromXmlFile(path, _, errors))
            .WillOnce(DoAll(SetArgPointee<1>(made), Return(XN_STATUS_OK)));
        ExpectShutdown(made);
    }
};

TEST_F(ContextTest, PlainContextShutsDownOnceWhateverTheDisposals) {
    EXPECT_CALL(fake, xnInit(_)).WillOnce(DoAll(SetArgPointee<0>(handle), Return(XN_STATUS_OK)));
    // Generation is stopped before the shutdown: a module's generating thread
    // must not outlive the nodes it writes to.
    ExpectShutdown(handle);
    Context context;
    EXPECT_FALSE(context.IsDisposed());
    context.Dispose();
    context.Dispose();
    EXPECT_TRUE(context.IsDisposed());
}

TEST_F(ContextTest, FailingInitThrowsAndKeepsNothing) {
    DescribeStatuses("no init");
    // A handle written by the failed call must not be shut down later.
    EXPECT_CALL(fake, xnInit(_)).WillOnce(DoAll(SetArgPointee<0>(handle), Return(0x10005)));
    EXPECT_EQ(GeneralErrorOf([] { Context context; }), "00010005: no init");

    EXPECT_CALL(fake, xnInitFromXmlFile(_, _, _)).WillOnce(DoAll(SetArgPointee<1>(handle), Return(0x20004)));
    EXPECT_EQ(GeneralErrorOf([] { Context context("missing.xml"); }), "00020004: no init");
}

TEST_F(ContextTest, PathReachesTheFrameworkAsGiven) {
    ExpectInitFromXml(StrEq("conf/ünïcode path.xml"));
    Context fromChars("conf/ünïcode path.xml");
    ExpectInitFromXml(StrEq("from string.xml"));
    Context fromString(std::string("from string.xml"));
    ExpectInitFromXml(IsNull());
    Context absent(static_cast<const char*>(nullptr));
    ExpectInitFromXml(IsNull());
    Context absentWide(static_cast<const wchar_t*>(nullptr));
}

TEST_F(ContextTest, ErrorsHandleIsNullForNoneOrDisposedCollections) {
    XnEnumerationErrors* const errorsHandle = FakeHandle<XnEnumerationErrors>(5);
    EXPECT_CALL(fake, xnEnumerationErrorsAllocate(_))
        .WillOnce(DoAll(SetArgPointee<0>(errorsHandle), Return(XN_STATUS_OK)));
    ErrorCollection errors;

    ExpectInitFromXml(StrEq("a.xml"), errorsHandle);
    Context withErrors("a.xml", &errors);
    ExpectInitFromXml(StrEq("b.xml"), nullptr);
    Context without("b.xml");

    EXPECT_CALL(fake, xnEnumerationErrorsFree(errorsHandle));
    errors.Dispose();
    ExpectInitFromXml(StrEq("c.xml"), nullptr);
    Context withDisposed("c.xml", &errors);
}

TEST_F(ContextTest, FailedInitLeavesTheFrameworksEntriesInTheCollection) {
    DescribeStatuses();
    XnEnumerationErrors* const errorsHandle = FakeHandle<XnEnumerationErrors>(5);
    EXPECT_CALL(fake, xnEnumerationErrorsAllocate(_))
        .WillOnce(DoAll(SetArgPointee<0>(errorsHandle), Return(XN_STATUS_OK)));
    EXPECT_CALL(fake, xnEnumerationErrorsFree(errorsHandle));
    ErrorCollection errors;
    XnEnumerationErrorsIterator entry = FakeHandle<XnModuleError>(1);
    EXPECT_CALL(fake, xnInitFromXmlFile(StrEq("x.xml"), _, errorsHandle)).WillOnce(Return(0x1001D));
    GeneralErrorOf([&] { Context context("x.xml", &errors); });

    // The library neither cleared nor read the list: the caller walks what the framework left.
    EXPECT_CALL(fake, xnEnumerationErrorsGetFirst(errorsHandle)).WillOnce(Return(entry));
    EXPECT_CALL(fake, xnEnumerationErrorsGetCurrentError(entry)).WillOnce(Return(0x1001D));
    EXPECT_CALL(fake, xnEnumerationErrorsGetNext(entry)).WillOnce(Return(nullptr));
    std::vector<Status> seen;
    for (Status status : errors) {
        seen.push_back(status);
    }
    EXPECT_EQ(seen, std::vector<Status>{static_cast<Status>(0x1001D)});
}

TEST_F(ContextTest, StartAndStopReturnTheStatusUnchangedAndWaitThrows) {
    auto context = MakeContext(handle);
    EXPECT_CALL(fake, xnStartGeneratingAll(handle)).WillOnce(Return(0xFFFFFFFF)).WillOnce(Return(XN_STATUS_OK));
    EXPECT_CALL(fake, xnStopGeneratingAll(handle)).WillOnce(Return(0x10016)).RetiresOnSaturation();
    EXPECT_EQ(context->Start(), static_cast<Status>(0xFFFFFFFF));
    EXPECT_EQ(context->Start(), Status::Ok);
    EXPECT_EQ(context->Stop(), static_cast<Status>(0x10016));

    DescribeStatuses("timeout");
    EXPECT_CALL(fake, xnWaitAndUpdateAll(handle)).WillOnce(Return(XN_STATUS_OK)).WillOnce(Return(0x1000A));
    context->WaitAndUpdateAll();
    EXPECT_EQ(GeneralErrorOf([&] { context->WaitAndUpdateAll(); }), "0001000A: timeout");
    EXPECT_FALSE(context->IsDisposed());
}

TEST_F(ContextTest, DisposedContextRefusesCallsWithoutTheFramework) {
    auto context = MakeContext(handle);
    context->Dispose();
    // The strict fake fails the test if any of these reaches the framework.
    EXPECT_EQ(GeneralErrorOf([&] { context->Start(); }), "Context has been disposed");
    GeneralErrorOf([&] { context->Stop(); });
    GeneralErrorOf([&] { context->WaitAndUpdateAll(); });
}

/// OPEN_NI_INSTALL_PATH set to `value` (unset for none) for the life of the
/// object, then restored.
class InstallPath {
public:
    explicit InstallPath(const std::optional<std::string>& value) {
        if (const char* was = std::getenv(kName)) {
            previous = was;
        }
        Set(value);
    }
    ~InstallPath() { Set(previous); }
    InstallPath(const InstallPath&) = delete;
    InstallPath& operator=(const InstallPath&) = delete;

private:
    static constexpr const char* kName = "OPEN_NI_INSTALL_PATH";
    static void Set(const std::optional<std::string>& value) {
        if (value) {
            setenv(kName, value->c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }
    std::optional<std::string> previous;
};

TEST(RegistryFolderTest, IsTheFrameworksFolderUnderTheInstallPath) {
    const struct {
        std::optional<std::string> installPath;
        const char* folder;
    } cases[] = {
        {std::nullopt, "/var/lib/ni"},
        {"", "/var/lib/ni"},
        {"/opt/sensor", "/opt/sensor/var/lib/ni"},
        // Joined as text, as the framework joins them.
        {"/opt/sensor/", "/opt/sensor//var/lib/ni"},
        {"relative", "relative/var/lib/ni"},
    };
    for (const auto& c : cases) {
        const InstallPath set(c.installPath);
        EXPECT_EQ(detail::RegistryFolder().string(), c.folder) << c.installPath.value_or("(unset)");
    }
}

// The framework's first initialisation in a registry without a licenses file
// makes it empty and then writes it, and a process starting meanwhile fails:
// the file is there whole, in the folder the framework reads, before the
// framework is initialised.
TEST_F(ContextTest, LicensesFileIsInTheRegistryBeforeTheFrameworkStarts) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-openni-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    const std::filesystem::path folder = root / "var/lib/ni";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "modules.xml") << "<Modules>\n</Modules>\n";
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    {
        const InstallPath set(root.string());
        EXPECT_CALL(fake, xnInit(_)).WillOnce([&](XnContext** made) {
            EXPECT_EQ(read(folder / "licenses.xml"), "<Licenses />\n");
            *made = handle;
            return XN_STATUS_OK;
        });
        ExpectShutdown(handle);
        Context context;
        // Only the file: nothing beside it, nothing in the install path itself.
        EXPECT_FALSE(std::filesystem::exists(root / "licenses.xml"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);

        // A licenses file already there is the framework's: left as it is.
        std::ofstream(folder / "licenses.xml", std::ios::trunc)
            << "<Licenses><License vendor=\"v\" key=\"k\"/></Licenses>\n";
        const std::string before = read(folder / "licenses.xml");
        ExpectInitFromXml(StrEq("c.xml"));
        Context again("c.xml");
        EXPECT_EQ(read(folder / "licenses.xml"), before);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
