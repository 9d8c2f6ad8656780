// RepairRecording on recordings of the virtual sensor cut short at record
// boundaries and inside records: the repaired file opens and plays every
// complete frame as the original played it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingSession.hpp"

namespace Orvo::OpenNI::Testing {
namespace {

constexpr int kFrames = 6;
constexpr std::uint32_t kNodeRemoved = 7;
constexpr std::uint32_t kNewData = 10;
constexpr std::uint32_t kEnd = 11;

using FileBytes = std::vector<char>;

FileBytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const FileBytes& bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
}

std::uint32_t U32At(const FileBytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8U | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

/// A record of the original file, found the plain way (24-byte file header;
/// each record's size is its header-and-fields size plus its payload size):
/// the test's own oracle of where the records lie.
struct Boundary {
    std::size_t offset = 0;
    std::size_t end = 0;
    std::uint32_t kind = 0;
    std::uint32_t node = 0;
};

std::vector<Boundary> RecordsOf(const FileBytes& bytes) {
    std::vector<Boundary> records;
    for (std::size_t at = 24; at + 28 <= bytes.size();) {
        const std::size_t size = std::size_t{U32At(bytes, at + 12)} + U32At(bytes, at + 16);
        records.push_back({at, at + size, U32At(bytes, at + 4), U32At(bytes, at + 8)});
        at += size;
    }
    return records;
}

/// Plays `file` to its end and returns what each update delivered.
std::vector<Delivered> PlayAll(const std::string& file) {
    auto context = OpenRecording(file);
    Player player = Player::Find(context);
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    DepthGenerator depth = DepthGenerator::Find(context);
    ImageGenerator image = ImageGenerator::Find(context);
    std::vector<Delivered> played;
    while (depth.Wait() == Status::Ok && !player.IsEndOfFile()) {
        played.push_back(Current(depth, image));
    }
    return played;
}

/// Plays the image node of `file` alone, frame by frame, and returns its pixels.
std::vector<std::vector<std::uint8_t>> PlayImages(const std::string& file) {
    auto context = OpenRecording(file);
    Player player = Player::Find(context);
    player.SetRepeat(false);
    player.SetPlaybackSpeed(Player::AsFastAsPossible);
    ImageGenerator image = ImageGenerator::Find(context);
    std::vector<std::vector<std::uint8_t>> played;
    while (image.Wait() == Status::Ok && !player.IsEndOfFile()) {
        const MapOutputMode mode = image.MapOutputMode();
        played.emplace_back(image.Map(), image.Map() + std::size_t{mode.Width} * mode.Height * 3);
    }
    return played;
}

class RepairRuntimeTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordSession("original.oni", kFrames, Codec::Depth16Z, Codec::Jpeg);
        original = ReadAll(PathOf("original.oni"));
        records = RecordsOf(original);
        played = PlayAll(PathOf("original.oni"));
        ASSERT_EQ(played.size(), static_cast<std::size_t>(kFrames));
        images = PlayImages(PathOf("original.oni"));
        ASSERT_EQ(images.size(), static_cast<std::size_t>(kFrames));
        endOffset =
            std::find_if(records.begin(), records.end(), [](const Boundary& r) { return r.kind == kEnd; })->offset;
    }

    /// The frames whose records end at or before `cut`: depth (node 1, added
    /// first) and image (node 2).
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> CompleteFrames(std::size_t cut) const {
        std::pair<std::uint32_t, std::uint32_t> frames{0, 0};
        for (const Boundary& record : records) {
            if (record.kind == kNewData && record.end <= cut && record.offset < endOffset) {
                ++(record.node == 1 ? frames.first : frames.second);
            }
        }
        return frames;
    }

    /// Cuts the original at `cut`, repairs it, and checks the repaired file.
    void ExpectRepairedAt(std::size_t cut) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(original.size()));
        const std::string cutFile = PathOf("cut.oni");
        const std::string repaired = PathOf("repaired.oni");
        std::filesystem::remove(repaired);
        WriteAll(cutFile, original, cut);
        const auto [depthFrames, imageFrames] = CompleteFrames(cut);
        if (cut == original.size()) {
            EXPECT_FALSE(RepairRecording(cutFile, repaired).Repaired);
            EXPECT_FALSE(std::filesystem::exists(repaired));
            return;
        }
        if (depthFrames + imageFrames == 0) {
            try {
                (void)RepairRecording(cutFile, repaired);
                ADD_FAILURE() << "a file without a complete frame was repaired";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("'" + cutFile + "'"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(std::filesystem::exists(repaired));
            return;
        }
        EXPECT_TRUE(IsCutRecording(cutFile));
        const RepairReport report = RepairRecording(cutFile, repaired);
        ASSERT_TRUE(report.Repaired);
        ASSERT_EQ(report.Nodes.size(), 2U);
        EXPECT_EQ(report.Nodes[0].Frames, depthFrames);
        EXPECT_EQ(report.Nodes[1].Frames, imageFrames);
        EXPECT_EQ(report.KeptBytes + report.DroppedBytes, cut);
        EXPECT_FALSE(IsCutRecording(repaired));
        const FileBytes bytes = ReadAll(repaired);
        ASSERT_GE(bytes.size(), report.KeptBytes);
        // What was kept is the original's records, byte for byte, but for the
        // totals the recorder fills in at close (header and node records).
        if (cut >= endOffset) {
            EXPECT_TRUE(bytes == original) << "a cut in the closing records repairs to the original";
            return;
        }
        const std::size_t firstFrame =
            std::find_if(records.begin(), records.end(), [](const Boundary& r) { return r.kind == kNewData; })->offset;
        EXPECT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(firstFrame),
                               bytes.begin() + static_cast<std::ptrdiff_t>(report.KeptBytes),
                               original.begin() + static_cast<std::ptrdiff_t>(firstFrame)))
            << "the frames' records are not copied unchanged";

        // Node by node: a node cut one frame after the other plays its last
        // frame too (an update of all nodes would wait for the other's).
        const std::vector<Delivered> depthPlayed = PlayAll(repaired);
        ASSERT_EQ(depthPlayed.size(), depthFrames);
        for (std::size_t i = 0; i < depthPlayed.size(); ++i) {
            SCOPED_TRACE("depth frame " + std::to_string(i + 1));
            EXPECT_EQ(depthPlayed[i].id, played[i].id);
            EXPECT_EQ(depthPlayed[i].timestamp, played[i].timestamp);
            EXPECT_TRUE(depthPlayed[i].depth == played[i].depth) << "depth pixels differ";
        }
        const auto imagesPlayed = PlayImages(repaired);
        ASSERT_EQ(imagesPlayed.size(), imageFrames);
        for (std::size_t i = 0; i < imagesPlayed.size(); ++i) {
            EXPECT_TRUE(imagesPlayed[i] == images[i]) << "image frame " << i + 1 << ": pixels differ";
        }
    }

    FileBytes original;
    std::vector<Boundary> records;
    /// The original played depth frame by depth frame, and image frame by image frame.
    std::vector<Delivered> played;
    std::vector<std::vector<std::uint8_t>> images;
    std::size_t endOffset = 0;
};

// Every record boundary, the file header's, and a sample of offsets inside
// records (ORVO_OPENNI_REPAIR_CUTS sets how many; a long run of a few
// thousand covers cuts inside every record of the recording).
TEST_F(RepairRuntimeTest, CutAnywhereRepairsToEveryCompleteFrame) {
    std::vector<std::size_t> cuts{0, 10, 24, original.size()};
    for (const Boundary& record : records) {
        cuts.push_back(record.end);
    }
    const char* count = std::getenv("ORVO_OPENNI_REPAIR_CUTS");
    const unsigned inside = count != nullptr ? static_cast<unsigned>(std::strtoul(count, nullptr, 10)) : 12;
    std::mt19937 random(std::random_device{}());
    const auto seed = random();
    random.seed(seed);
    SCOPED_TRACE("random cuts from seed " + std::to_string(seed));
    std::uniform_int_distribution<std::size_t> anywhere(24, original.size() - 1);
    for (unsigned i = 0; i < inside; ++i) {
        cuts.push_back(anywhere(random));
    }
    // Inside the first frame's record and inside the closing records.
    const auto firstFrame =
        std::find_if(records.begin(), records.end(), [](const Boundary& r) { return r.kind == kNewData; });
    cuts.push_back(firstFrame->offset + 30);
    cuts.push_back(firstFrame->end - 1);
    cuts.push_back(endOffset + 5);
    cuts.push_back(original.size() - 1);
    for (std::size_t cut : cuts) {
        ExpectRepairedAt(cut);
    }
}

TEST_F(RepairRuntimeTest, CutRecordingFailsToOpenAndPointsToRepair) {
    const std::string cutFile = PathOf("cut.oni");
    WriteAll(cutFile, original, original.size() / 2);
    EXPECT_THROW((void)OpenRecording(cutFile), std::runtime_error);
    EXPECT_TRUE(IsCutRecording(cutFile));
    EXPECT_FALSE(IsCutRecording(PathOf("original.oni")));
    EXPECT_FALSE(IsCutRecording(PathOf("missing.oni")));
}

// The closing records of the nodes still recorded come in the order of the
// framework's node table, not the order the nodes were added: for nodes
// added as MockDepth then MockImage the framework closes MockImage first.
// Cut where the closing records begin, the repair writes them back as the
// framework wrote them.
TEST_F(RepairRuntimeTest, ClosingRecordsComeInTheFrameworksOrder) {
    const std::string whole = PathOf("mock.oni");
    RecordMockSteps(whole, {"di", "di", "di"});
    const FileBytes bytes = ReadAll(whole);
    const auto mockRecords = RecordsOf(bytes);
    const auto end =
        std::find_if(mockRecords.begin(), mockRecords.end(), [](const Boundary& r) { return r.kind == kEnd; });
    ASSERT_NE(end, mockRecords.end());
    ASSERT_EQ(std::next(end)->kind, kNodeRemoved);
    ASSERT_EQ(std::next(end)->node, 2U) << "the framework closed the node added first first";
    const std::string cutFile = PathOf("mock-cut.oni");
    WriteAll(cutFile, bytes, end->offset);
    const std::string repaired = PathOf("mock-repaired.oni");
    ASSERT_TRUE(RepairRecording(cutFile, repaired).Repaired);
    EXPECT_TRUE(ReadAll(repaired) == bytes) << "the repaired file is not the one the framework wrote";
}

// A node removed during the recording has its removal and seek table in the
// middle of the file; a cut later keeps them, its frames, and the frames
// of the nodes recorded on.
TEST_F(RepairRuntimeTest, NodeRemovedBeforeTheCutKeepsItsFramesAndTheOthersGoOn) {
    const std::string name = PathOf("removed.oni");
    {
        auto live = LiveContext();
        DepthGenerator depth = DepthGenerator::Find(live);
        ImageGenerator image = ImageGenerator::Find(live);
        Recorder recorder(live, name);
        recorder.AddNodeToRecording(depth, Codec::Depth16Z);
        recorder.AddNodeToRecording(image, Codec::Uncompressed);
        ASSERT_EQ(live->Start(), Status::Ok);
        for (int i = 0; i < kFrames; ++i) {
            live->WaitAndUpdateAll();
            if (i == 2) {
                recorder.RemoveNodeFromRecording(image);
            }
        }
    }
    const FileBytes whole = ReadAll(name);
    const std::vector<Delivered> depthWas = PlayAll(name);
    ASSERT_EQ(depthWas.size(), static_cast<std::size_t>(kFrames));
    const auto imagesWere = PlayImages(name);
    ASSERT_EQ(imagesWere.size(), 3U);

    const auto wholeRecords = RecordsOf(whole);
    const auto end =
        std::find_if(wholeRecords.begin(), wholeRecords.end(), [](const Boundary& r) { return r.kind == kEnd; });
    ASSERT_NE(end, wholeRecords.end());
    const auto removal = std::find_if(wholeRecords.begin(), wholeRecords.end(),
                                      [](const Boundary& r) { return r.kind == kNodeRemoved; });
    ASSERT_LT(removal, end);
    // Inside the last depth frame; and between the removal and its seek table,
    // where the removal goes too and the node is closed at the end instead.
    const std::pair<std::size_t, std::uint32_t> cuts[] = {{end->offset - 1, kFrames - 1}, {removal->end, 3}};
    for (const auto& [cut, depthFrames] : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        const std::string cutFile = PathOf("removed-cut.oni");
        WriteAll(cutFile, whole, cut);
        const std::string repaired = PathOf("removed-repaired-" + std::to_string(cut) + ".oni");
        const RepairReport report = RepairRecording(cutFile, repaired);
        ASSERT_EQ(report.Nodes.size(), 2U);
        EXPECT_EQ(report.Nodes[0].Frames, depthFrames);
        EXPECT_EQ(report.Nodes[1].Frames, 3U);

        const std::vector<Delivered> depthPlayed = PlayAll(repaired);
        ASSERT_EQ(depthPlayed.size(), depthFrames);
        for (std::size_t i = 0; i < depthPlayed.size(); ++i) {
            EXPECT_EQ(depthPlayed[i].id, depthWas[i].id);
            EXPECT_TRUE(depthPlayed[i].depth == depthWas[i].depth) << "depth frame " << i + 1 << ": pixels differ";
        }
        EXPECT_TRUE(PlayImages(repaired) == imagesWere);
    }
}

// A disk that fills up while the repair writes (here a file size limit):
// the error names the output, which does not appear, and the temporary
// file is removed. Run in a child, which alone gets the limit.
TEST_F(RepairRuntimeTest, OutputThatCannotBeWrittenWholeLeavesNothing) {
    const std::string cutFile = PathOf("cut.oni");
    const std::string output = PathOf("full.oni");
    WriteAll(cutFile, original, original.size() - 100);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            (void)RepairRecording(cutFile, output);
        } catch (const std::runtime_error& e) {
            const std::string expected = "cannot write the repaired recording '" + output + "': ";
            _exit(std::string(e.what()).rfind(expected, 0) == 0 ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error; 2: an error that does not name the output";
    EXPECT_FALSE(std::filesystem::exists(output));
    for (const auto& entry : std::filesystem::directory_iterator(registry.Folder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part"))
            << "a temporary file was left: " << entry.path();
    }
}

/// Refusals: what is refused, the file the message names and what it says.
struct Refusal {
    const char* what;
    const char* input;  ///< "cut", "text", "original" or "missing" (.oni)
    const char* output;
    const char* named;  ///< the file the message names
    const char* says;
};

class RepairRefusalTest : public RepairRuntimeTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RepairRefusalTest, RefusesWithClearMessageAndWritesNothing) {
    const Refusal& refusal = GetParam();
    SCOPED_TRACE(refusal.what);
    WriteAll(PathOf("cut.oni"), original, original.size() - 100);
    std::ofstream(PathOf("text.oni")) << "<OpenNI><ProductionNodes/></OpenNI>\n";
    std::ofstream(PathOf("taken.oni")) << "keep me";
    const std::string output = PathOf(refusal.output);
    const bool existed = std::filesystem::exists(output);
    const FileBytes before = existed ? ReadAll(output) : FileBytes{};
    try {
        (void)RepairRecording(PathOf(std::string(refusal.input) + ".oni"), output);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string expected = "'" + PathOf(refusal.named) + "': " + refusal.says;
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::filesystem::exists(output), existed);
    if (existed) {
        EXPECT_TRUE(ReadAll(output) == before) << "the existing output was changed";
    }
    for (const auto& entry : std::filesystem::directory_iterator(registry.Folder())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part"))
            << "a temporary file was left: " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RepairRefusalTest,
    ::testing::Values(Refusal{"an existing output", "cut", "taken.oni", "taken.oni", "it exists already"},
                      Refusal{"the input as output", "cut", "cut.oni", "cut.oni", "it exists already"},
                      Refusal{"a non-recording", "text", "out.oni", "text.oni", "it is not a recording"},
                      Refusal{"a missing input", "missing", "out.oni", "missing.oni", "no such file"},
                      Refusal{"a complete recording's output", "original", "taken.oni", "taken.oni",
                              "it exists already"}));

TEST_F(RepairRuntimeTest, ArgumentsRefusedBeforeAnyFileIsRead) {
    EXPECT_THROW((void)RepairRecording("", PathOf("out.oni")), std::invalid_argument);
    EXPECT_THROW((void)RepairRecording(PathOf("original.oni"), PathOf("out.txt")), std::invalid_argument);
    EXPECT_THROW((void)RepairRecording(PathOf("original.oni"), std::string("out\0.oni", 8)), std::invalid_argument);
}

}  // namespace
}  // namespace Orvo::OpenNI::Testing
