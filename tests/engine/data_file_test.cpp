#include "engine/data/file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/data_temp_dir.h"
#include "engine/notice/notice.h"

namespace kelvox::engine::data {
namespace {

using testing::ReadBytes;
using Bytes = std::vector<unsigned char>;

constexpr int64_t kSmallGrowth = 4096;

class DataFileTest : public testing::TempDirTest {
protected:
    // Writes a file of `nonZero` bytes 0xAB followed by `zeros` zero bytes.
    std::string makeFile(int64_t nonZero, int64_t zeros) {
        const std::string file = path("f");
        // The bytes 0xAB can't be mistaken for the zero tail, so the content is known to end at
        // nonZero.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << std::string(static_cast<size_t>(nonZero), '\xAB')
            << std::string(static_cast<size_t>(zeros), '\0');
        return file;
    }
};

TEST(VarintTest, EncodesZigZagGroupsOfSeven) {
    struct Case {
        int64_t value;
        Bytes bytes;
    };
    // Zigzag coding maps n to 2n and -n to 2n - 1, so small negative numbers stay short. Then
    // seven bits go into each byte, lowest first, with the top bit set while more follow: 100
    // becomes 200, binary 1 1001000, and so 0xc8, 0x01. Full 64 bits need ten bytes.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x02}},
        {-1, {0x01}},
        {-2, {0x03}},
        {4, {0x08}},
        {100, {0xc8, 0x01}},
        {200, {0x90, 0x03}},
        {65'536, {0x80, 0x80, 0x08}},
        {10'485'760, {0x80, 0x80, 0x80, 0x0a}},
        {INT64_MAX, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {INT64_MIN, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        unsigned char field[kMaxVarintLen] = {};
        int n = PutVarint(field, c.value);
        EXPECT_EQ(Bytes(field, field + n), c.bytes) << c.value;
        // The length passed is that of the field, not n; the decoder has to stop at the first byte
        // without its top bit.
        EXPECT_EQ(GetVarint(field, kMaxVarintLen), c.value) << c.value;
    }
}

TEST(VarintTest, UndecodableFieldsReadAsZero) {
    const Bytes cases[] = {
        Bytes(10, 0x80),                                               // never ends
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},  // overflows
        {0xff, 0xff},                                                  // cut short
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(GetVarint(bytes.data(), static_cast<int64_t>(bytes.size())), 0);
    }
    const Bytes shortField = {0xc8, 0x01};
    EXPECT_EQ(GetVarint(shortField.data(), 1), 0);
    EXPECT_EQ(GetVarint(shortField.data(), 2), 100);
}

TEST(LooksEmptyTest, LooksAtNoMoreThan1024Bytes) {
    Bytes region(3000, 0);
    EXPECT_TRUE(DataFile::LooksEmpty(region.data(), 0));
    EXPECT_TRUE(DataFile::LooksEmpty(region.data(), 3000));
    region[1024] = 1;
    // Offset 1024 is the 1025th byte and isn't looked at, so true means only that the first 1024
    // bytes are zero.
    EXPECT_TRUE(DataFile::LooksEmpty(region.data(), 3000));
    region[1023] = 1;
    EXPECT_FALSE(DataFile::LooksEmpty(region.data(), 3000));
    EXPECT_TRUE(DataFile::LooksEmpty(region.data(), 1023));
}

TEST_F(DataFileTest, NewFileIsGrowthZeroBytes) {
    auto file = OpenDataFile(path("new"), kFileGrowth);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->Size, kFileGrowth);
    EXPECT_EQ(file->Used, 0);
    EXPECT_EQ(file->Buf.len, kFileGrowth);
    EXPECT_EQ(std::filesystem::file_size(path("new")), static_cast<uintmax_t>(kFileGrowth));
    struct stat st {};
    ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataFileTest, ShortFileGrowsByOneStep) {
    auto file = OpenDataFile(makeFile(100, 0), kFileGrowth);
    ASSERT_TRUE(file) << file.error();
    // One step of 33,554,432 is added to the 100 bytes; the size isn't rounded to a multiple of
    // the step.
    EXPECT_EQ(file->Size, 33'554'532);
    EXPECT_EQ(std::filesystem::file_size(file->Path), 33'554'532u);
    EXPECT_EQ(file->Used, 100);
}

TEST_F(DataFileTest, RecoversUsedAsStartOfTrailingZeros) {
    struct Case {
        int64_t nonZero;
        int64_t zeros;
        int64_t used;
    };
    const Case cases[] = {
        {0, 8192, 0},
        {1, 8191, 1},
        {2, 8190, 2},
        {1000, 7192, 1000},
        {1023, 7169, 1023},
        {1024, 7168, 1024},
        {4095, 4097, 4095},
        {4096, 4096, 4096},
        {8191, 1, 8191},
        {8192, 0, 8192},
        {1000, 33'553'432, 1000},
    };
    for (const auto& c : cases) {
        auto file = OpenDataFile(makeFile(c.nonZero, c.zeros), kSmallGrowth);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->Size, c.nonZero + c.zeros);
        EXPECT_EQ(file->Used, c.used) << c.nonZero << " non-zero bytes";
    }
}

TEST_F(DataFileTest, EnsureSizeGrowsStepByStep) {
    auto file = OpenDataFile(makeFile(kSmallGrowth, 0), kSmallGrowth);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->Used, file->Size);

    // The argument counts bytes wanted beyond Used, which is at the end of the file here: 0 needs
    // nothing, 1 needs a whole step.
    ASSERT_TRUE(file->EnsureSize(0));
    EXPECT_EQ(file->Size, kSmallGrowth);
    ASSERT_TRUE(file->EnsureSize(1));
    EXPECT_EQ(file->Size, 2 * kSmallGrowth);
    EXPECT_EQ(file->Used, kSmallGrowth);

    file->Used = file->Size;
    // Used is 8192, so 16,385 bytes are needed; four steps give 16,384, one too few, hence five.
    ASSERT_TRUE(file->EnsureSize(2 * kSmallGrowth + 1));
    EXPECT_EQ(file->Size, 5 * kSmallGrowth);
    EXPECT_EQ(file->Buf.len, file->Size);
    EXPECT_EQ(std::filesystem::file_size(file->Path), static_cast<uintmax_t>(5 * kSmallGrowth));
    // The old content survives the remapping and the new bytes are zero.
    EXPECT_EQ(file->Buf.data[kSmallGrowth - 1], 0xAB);
    EXPECT_EQ(file->Buf.data[5 * kSmallGrowth - 1], 0);
}

TEST_F(DataFileTest, WritesSurviveSyncCloseAndReopen) {
    auto file = OpenDataFile(path("f"), kSmallGrowth);
    ASSERT_TRUE(file) << file.error();
    file->Buf.data[0] = 'x';
    file->Used = 1;
    ASSERT_TRUE(file->Sync());
    EXPECT_EQ(file->Buf.len, kSmallGrowth);
    EXPECT_EQ(file->Buf.data[0], 'x');
    // Used stays 1 here, yet reopening gives 2, because it is found from the content. A used area
    // that ended in zero bytes would come back shorter.
    file->Buf.data[1] = 'y';
    ASSERT_TRUE(file->Close());
    EXPECT_TRUE(file->Buf.empty());
    EXPECT_EQ(file->Fh, -1);

    auto reopened = OpenDataFile(path("f"), kSmallGrowth);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->Used, 2);
    EXPECT_EQ(ReadBytes(path("f"), 0, 2), (Bytes{'x', 'y'}));
}

// Bytes written over a unit boundary land whole, in a hole's unit as in a
// unit with storage, and the rest of the hole's unit stays zero.
TEST_F(DataFileTest, StoreOverHolesWritesAcrossUnits) {
    auto file = OpenDataFile(path("f"), 4 * DataFile::kUnit);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Reserve(0, 1, false, DataFile::kUnit));
    ASSERT_TRUE(file->UnitBacked(0));
    ASSERT_FALSE(file->UnitBacked(DataFile::kUnit));
    const Bytes bytes = {1, 2, 3, 4, 5, 6};
    const int64_t at = DataFile::kUnit - 2;
    ASSERT_TRUE(file->StoreOverHoles(at, bytes.data(), static_cast<int64_t>(bytes.size())));
    EXPECT_TRUE(file->UnitBacked(DataFile::kUnit));
    EXPECT_EQ(Bytes(file->Buf.data + at, file->Buf.data + at + 6), bytes);
    EXPECT_EQ(ReadBytes(path("f"), at, 6), bytes);
    EXPECT_EQ(ReadBytes(path("f"), at + 6, DataFile::kUnit - 4), Bytes(DataFile::kUnit - 4, 0));
    EXPECT_FALSE(file->StoreOverHoles(4 * DataFile::kUnit - 2, bytes.data(), 6));
}

TEST_F(DataFileTest, ClearEmptiesTheFile) {
    // The file is larger than a step, so Clear has to shrink it and not just zero it.
    auto file = OpenDataFile(makeFile(3 * kSmallGrowth + 5, 0), kSmallGrowth);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Clear());
    EXPECT_EQ(file->Size, kSmallGrowth);
    EXPECT_EQ(file->Used, 0);
    EXPECT_EQ(std::filesystem::file_size(file->Path), static_cast<uintmax_t>(kSmallGrowth));
    EXPECT_EQ(ReadBytes(file->Path, 0, kSmallGrowth), Bytes(kSmallGrowth, 0));
    EXPECT_FALSE(file->Buf.empty());
}

TEST_F(DataFileTest, OpenFailureIsReported) {
    auto file = OpenDataFile(path("missing-dir/f"), kSmallGrowth);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("missing-dir/f"), std::string::npos) << file.error();
}

class VerboseLogTest : public ::testing::Test {
protected:
    void SetUp() override { notice::VerboseLog = true; }
    void TearDown() override { notice::VerboseLog = false; }
};

TEST_F(VerboseLogTest, CritNoRepeatPrintsOnceUntilHistoryOverflows) {
    auto printed = [](const std::string& text) {
        ::testing::internal::CaptureStderr();
        notice::CritNoRepeat("{}", text);
        return !::testing::internal::GetCapturedStderr().empty();
    };
    const std::string first = "crit-first-" + std::to_string(::getpid());
    EXPECT_TRUE(printed(first));
    EXPECT_FALSE(printed(first));
    // Fill the history past 100 texts; it is forgotten then.
    for (int i = 0; i < 100; i++) {
        printed(first + "-" + std::to_string(i));
    }
    EXPECT_TRUE(printed(first));
}

TEST(LogTest, QuietUnlessVerbose) {
    ::testing::internal::CaptureStderr();
    notice::Infof("info {}", 1);
    notice::CritNoRepeat("crit {}", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    notice::Noticef("notice {}", 3);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // "yyyy/mm/dd hh:mm:ss notice 3\n"
    ASSERT_EQ(line.size(), 20u + 8u + 1u) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(19), " notice 3\n");
}

}  // namespace
}  // namespace kelvox::engine::data
