// Resources over many whole cycles on the virtual sensor: build a context from
// its configuration (depth, image, user and scene nodes), find the depth and
// user nodes, subscribe to users, start, update, read, stop and dispose.
//
// Threads and descriptors must come back to where they were. The framework
// itself keeps memory on every context it makes and never frees it, so the
// library's cycles are measured beside the same cycles done with the
// framework's C functions by hand, in the same process, and may not grow the
// heap more than those do.
//
// ORVO_OPENNI_CYCLES sets the number of cycles of each kind (default 1000,
// 200 under AddressSanitizer, whose allocator makes each cycle slower).
#include <XnOpenNI.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "ModuleRegistry.hpp"
#include "Orvo/OpenNI.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
constexpr int DefaultCycles = 200;
#else
constexpr int DefaultCycles = 1000;
#endif

namespace Orvo::OpenNI::Testing {
namespace {

/// Bytes handed out by the allocator and not freed.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();  // AddressSanitizer's allocator replaces malloc's
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // from the arenas, and mapped on their own
#endif
}

std::size_t Entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Usage {
    std::size_t threads = Entries("/proc/self/task");
    std::size_t descriptors = Entries("/proc/self/fd");
    std::size_t resident = ResidentBytes();
};

int Cycles() {
    const char* text = std::getenv("ORVO_OPENNI_CYCLES");
    return text != nullptr ? std::atoi(text) : DefaultCycles;
}

// The virtual sensor's four nodes as tools/register-virtual-sensor.sh
// configures them, at the smaller output mode: the first frame of every
// context is rendered whole, and at 640x480 that is most of a cycle.
constexpr const char* SensorNodes = R"(
    <Node type="Image" name="Image">
      <Query><Vendor>Orvo</Vendor></Query>
      <Configuration><MapOutputMode xRes="320" yRes="240" FPS="30"/></Configuration>
    </Node>
    <Node type="Depth" name="Depth">
      <Query><Vendor>Orvo</Vendor></Query>
      <Configuration>
        <MapOutputMode xRes="320" yRes="240" FPS="30"/>
        <Property type="string" name="Scenario" value="TwoPeople"/>
        <Property type="string" name="Pacing" value="FreeRunning"/>
      </Configuration>
    </Node>
    <Node type="User" name="User"><Query><Vendor>Orvo</Vendor></Query></Node>
    <Node type="Scene" name="Scene"><Query><Vendor>Orvo</Vendor></Query></Node>)";

std::string config;

void LibraryCycle() {
    auto context = Context::Create(config);
    DepthGenerator depth = DepthGenerator::Find(context);
    UserGenerator users = UserGenerator::Find(context);
    int entered = 0;
    EventSubscription subscription = users.SubscribeUserEntered([&](std::uint16_t) { ++entered; });
    Context::Check(context->Start());
    context->WaitAndUpdateAll();
    ASSERT_NE(depth.MetaData().Data, 0U);
    (void)users.Count();
    Context::Check(context->Stop());
    subscription.Unsubscribe();
    users.Dispose();
    context->Dispose();
}

void XN_CALLBACK_TYPE OnUser(XnNodeHandle, XnUserID, void* cookie) {
    ++*static_cast<int*>(cookie);
}
void XN_CALLBACK_TYPE OnCalibrationStart(XnNodeHandle, XnUserID, void*) {}
void XN_CALLBACK_TYPE OnCalibrationEnd(XnNodeHandle, XnUserID, XnBool, void*) {}

#define ORVO_OK(call) ASSERT_EQ((call), XN_STATUS_OK) << #call

// The same framework calls as LibraryCycle makes, by hand.
void FrameworkCycle() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-warning"
    XnContext* context = nullptr;
    ORVO_OK(xnInitFromXmlFile(config.c_str(), &context, nullptr));
    XnNodeHandle depth = nullptr;
    XnNodeHandle users = nullptr;
    ORVO_OK(xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &depth));
    ORVO_OK(xnFindExistingNodeByType(context, XN_NODE_TYPE_USER, &users));
    int entered = 0;
    XnCallbackHandle userCallbacks = nullptr;
    XnCallbackHandle calibrationCallbacks = nullptr;
    ORVO_OK(xnRegisterUserCallbacks(users, OnUser, OnUser, &entered, &userCallbacks));
    ORVO_OK(
        xnRegisterCalibrationCallbacks(users, OnCalibrationStart, OnCalibrationEnd, &entered, &calibrationCallbacks));
    ORVO_OK(xnStartGeneratingAll(context));
    ORVO_OK(xnWaitAndUpdateAll(context));
    XnDepthMetaData* metaData = xnAllocateDepthMetaData();
    xnGetDepthMetaData(depth, metaData);
    ASSERT_NE(metaData->pData, nullptr);
    xnFreeDepthMetaData(metaData);
    (void)xnGetNumberOfUsers(users);
    ORVO_OK(xnStopGeneratingAll(context));
    xnUnregisterUserCallbacks(users, userCallbacks);
    xnUnregisterCalibrationCallbacks(users, calibrationCallbacks);
    xnShutdown(context);
#pragma GCC diagnostic pop
}

long long Heap() {
    return static_cast<long long>(HeapInUse());
}

long long Median(std::vector<long long> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

TEST(CyclesTest, ThreadsDescriptorsAndMemoryStayWithinTheFrameworksOwn) {
    ModuleRegistry registry{{VirtualSensorModule()}};
    config = registry.WriteConfig("VirtualSensor.xml", SensorNodes).string();
    const int cycles = Cycles();
    // The first contexts load the modules and fill the framework's and the
    // C library's lasting tables: not part of what a cycle costs.
    for (int i = 0; i < 10 && !HasFatalFailure(); ++i) {
        FrameworkCycle();
        LibraryCycle();
    }
    ASSERT_FALSE(HasFatalFailure());

    // The two kinds of cycle take turns, so that the framework's lasting
    // tables, which grow now and then, grow under both alike.
    const Usage start;
    std::vector<long long> framework;
    std::vector<long long> library;
    for (int i = 0; i < cycles && !HasFatalFailure(); ++i) {
        const long long before = Heap();
        FrameworkCycle();
        const long long between = Heap();
        LibraryCycle();
        framework.push_back(between - before);
        library.push_back(Heap() - between);
    }
    ASSERT_FALSE(HasFatalFailure());
    const Usage end;

    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.descriptors, start.descriptors);

    const long long frameworkTotal = std::accumulate(framework.begin(), framework.end(), 0LL);
    const long long libraryTotal = std::accumulate(library.begin(), library.end(), 0LL);
    std::printf(
        "%d cycles of each: the heap grew %lld bytes by hand (median %lld a cycle), %lld bytes through "
        "the library (median %lld); resident %zu -> %zu KiB\n",
        cycles, frameworkTotal, Median(framework), libraryTotal, Median(library), start.resident / 1024,
        end.resident / 1024);
    RecordProperty("cycles", cycles);
    RecordProperty("frameworkHeapGrowth", std::to_string(frameworkTotal));
    RecordProperty("libraryHeapGrowth", std::to_string(libraryTotal));
    // A typical cycle keeps what the framework keeps; a block the library
    // lost every cycle would show here. One malloc granule (16 bytes) is
    // allowed: the framework's own blocks of a cycle differ by that much with
    // the calls made and their timing (seen on some machines; valgrind shows
    // no memory held by the library growing). A lost 24-byte block, 32 bytes
    // of heap, still fails.
    constexpr long long kGranule = 16;
    EXPECT_LE(Median(library), Median(framework) + kGranule) << "the library keeps memory on every cycle";
    // And over all cycles, nothing beyond the framework's now-and-then growth.
    EXPECT_LE(libraryTotal, frameworkTotal + frameworkTotal / 100) << "the library keeps memory the framework does not";
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
