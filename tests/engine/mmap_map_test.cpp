#include "engine/mmap/mmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "engine/data_temp_dir.h"

namespace kelvox::engine::mmap {
namespace {

class MapTest : public data::testing::TempDirTest {};

TEST_F(MapTest, WritesThroughTheRegionReachTheFile) {
    const std::string file = path("f");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8192), 0);
    auto region = Map(fd);
    ASSERT_TRUE(region) << region.error();
    EXPECT_EQ(region->len, 8192);
    // Writes at the start of the second 4096-byte page, so a mapping that covered only the first
    // page would not pass.
    std::memcpy(region->data + 4096, "hello", 5);
    ASSERT_TRUE(region->Unmap());
    EXPECT_TRUE(region->empty());
    EXPECT_EQ(region->len, 0);
    ::close(fd);

    auto bytes = data::testing::ReadBytes(file, 4096, 5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
}

TEST_F(MapTest, EmptyFileGivesEmptyRegion) {
    int fd = ::open(path("empty").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    auto region = Map(fd);
    // The system refuses to map zero bytes, so an empty file needs a case of its own: success with
    // an empty region, which Unmap accepts too.
    ASSERT_TRUE(region);
    EXPECT_TRUE(region->empty());
    EXPECT_TRUE(region->Unmap());
    ::close(fd);
}

TEST_F(MapTest, ResizeKeepsContentAndFlushKeepsTheMapping) {
    const std::string file = path("f");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    auto region = Map(fd);
    ASSERT_TRUE(region) << region.error();
    region->data[100] = 'a';
    // The file has to grow before the region does, since touching a mapped page beyond the end of
    // the file raises SIGBUS.
    ASSERT_EQ(::ftruncate(fd, 3 * 4096), 0);
    ASSERT_TRUE(region->Resize(3 * 4096));
    EXPECT_EQ(region->len, 3 * 4096);
    // Goes through region->data again, because resizing may move the mapping and make older
    // pointers invalid.
    EXPECT_EQ(region->data[100], 'a');
    region->Prefault(4096, 1 << 20);  // past the end: clamped
    region->data[3 * 4096 - 1] = 'z';
    ASSERT_TRUE(region->Flush());
    EXPECT_EQ(region->data[3 * 4096 - 1], 'z');
    ASSERT_TRUE(region->Unmap());
    ::close(fd);
    EXPECT_EQ(data::testing::ReadBytes(file, 3 * 4096 - 1, 1), std::vector<unsigned char>{'z'});
}

// Releasing keeps what was written, in the region and in the file, and
// leaves no page of the region resident.
TEST_F(MapTest, ReleaseKeepsWritesAndDropsResidentPages) {
    const std::string file = path("f");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4 * 4096), 0);
    auto region = Map(fd);
    ASSERT_TRUE(region) << region.error();
    for (int page = 0; page < 4; page++)
        region->data[page * 4096] = static_cast<unsigned char>('a' + page);
    EXPECT_EQ(data::testing::ResidentBytes(region->data), 4 * 4096);
    ASSERT_TRUE(region->Release());
    EXPECT_EQ(data::testing::ResidentBytes(region->data), 0);
    EXPECT_EQ(data::testing::ReadBytes(file, 2 * 4096, 1), std::vector<unsigned char>{'c'});
    for (int page = 0; page < 4; page++) EXPECT_EQ(region->data[page * 4096], 'a' + page);
    ASSERT_TRUE(region->Unmap());
    ::close(fd);
}

TEST_F(MapTest, ClosedDescriptorFails) {
    auto region = Map(-1);
    ASSERT_FALSE(region);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // naming the call that failed.
    EXPECT_EQ(region.error().rfind("fstat: ", 0), 0u) << region.error();
}

}  // namespace
}  // namespace kelvox::engine::mmap
