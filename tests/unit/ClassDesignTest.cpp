// What the class design lets callers write, and what it refuses to compile.
#include <type_traits>

#include "FakeFixture.hpp"
#include "Orvo/OpenNI/Nodes.hpp"
#include "Orvo/OpenNI/Users.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::IsNull;
using ::testing::Return;
using ::testing::SetArgPointee;

// The bases are only ever parts of concrete nodes: a bare one, or a concrete
// node sliced into one, would keep a handle that escapes the concrete class's
// checks (a sliced UserGenerator outliving its disposal, say).
static_assert(!std::is_default_constructible_v<Node>);
static_assert(!std::is_default_constructible_v<Generator>);
static_assert(!std::is_copy_constructible_v<Generator>);
static_assert(!std::is_move_constructible_v<Generator>);
static_assert(!std::is_constructible_v<Generator, const DepthGenerator&>);
static_assert(!std::is_constructible_v<Generator, UserGenerator&&>);
static_assert(!std::is_constructible_v<Node, const SceneAnalyzer&>);
static_assert(!std::is_copy_assignable_v<Generator>);

// Concrete nodes are cheap copyable handles; user generators own registrations.
static_assert(std::is_copy_constructible_v<DepthGenerator>);
static_assert(std::is_copy_constructible_v<ImageGenerator>);
static_assert(std::is_copy_constructible_v<SceneAnalyzer>);
static_assert(!std::is_copy_constructible_v<UserGenerator>);
static_assert(std::is_nothrow_move_constructible_v<UserGenerator>);

// One object is one framework context.
static_assert(!std::is_copy_constructible_v<Context>);
static_assert(!std::is_move_constructible_v<Context>);
// nullptr is the absent path rather than an ambiguity between the path types.
static_assert(std::is_constructible_v<Context, std::nullptr_t>);
static_assert(!std::is_convertible_v<std::nullptr_t, Context>);

/// A class that overrides Dispose(bool) keeps the public Dispose() in reach
/// with a using-declaration, as Users.hpp tells it to.
class Overriding : public UserGenerator {
public:
    using UserGenerator::Dispose;
    explicit Overriding(UserGenerator&& found, int& disposals) noexcept
        : UserGenerator(std::move(found)), disposals(disposals) {}
    ~Overriding() override { Overriding::Dispose(true); }
    Overriding(const Overriding&) = delete;
    Overriding& operator=(const Overriding&) = delete;
    Overriding(Overriding&&) = delete;
    Overriding& operator=(Overriding&&) = delete;

protected:
    void Dispose(bool disposing) noexcept override {
        disposals += disposing ? 1 : 0;
        UserGenerator::Dispose(disposing);
    }

private:
    int& disposals;
};

class ClassDesignTest : public FakeTest {};

TEST_F(ClassDesignTest, NullptrIsTheAbsentPath) {
    XnContext* const handle = FakeHandle<XnContext>(1);
    EXPECT_CALL(fake, xnInitFromXmlFile(IsNull(), _, IsNull()))
        .WillOnce(DoAll(SetArgPointee<1>(handle), Return(XN_STATUS_OK)));
    ExpectShutdown(handle);
    Context context(nullptr);
    EXPECT_FALSE(context.IsDisposed());
}

TEST_F(ClassDesignTest, AnOverriddenDisposeIsReachedThroughThePublicOne) {
    XnContext* const contextHandle = FakeHandle<XnContext>(1);
    XnNodeHandle const userHandle = FakeHandle<XnInternalNodeData>(2);
    auto context = [&] {
        EXPECT_CALL(fake, xnInit(_)).WillOnce(DoAll(SetArgPointee<0>(contextHandle), Return(XN_STATUS_OK)));
        ExpectShutdown(contextHandle);
        return std::make_shared<Context>();
    }();
    EXPECT_CALL(fake, xnFindExistingNodeByType(contextHandle, XN_NODE_TYPE_USER, _))
        .WillOnce(DoAll(SetArgPointee<2>(userHandle), Return(XN_STATUS_OK)));
    // Both registrations refused: nothing to remove later.
    EXPECT_CALL(fake, xnRegisterUserCallbacks(userHandle, _, _, _, _)).WillOnce(Return(0x10001));
    EXPECT_CALL(fake, xnRegisterCalibrationCallbacks(userHandle, _, _, _, _)).WillOnce(Return(0x10001));
    int disposals = 0;
    {
        Overriding users(UserGenerator::Find(context), disposals);
        users.Dispose();
        EXPECT_EQ(disposals, 1);
        EXPECT_TRUE(users.IsDisposed());
    }
    EXPECT_EQ(disposals, 2);  // and once more from its own destructor, a no-op below
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
