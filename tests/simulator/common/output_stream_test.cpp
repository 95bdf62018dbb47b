// The output stream over a pipe (a FIFO the test reads, or stops reading):
// texts dropped and counted while the reader is behind, the printing ended
// by a reader that goes away, and neither holding up the writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "simulator/common/output_stream.h"
#include "temp_dir.h"

namespace kelvox::sim {
namespace {

using namespace std::chrono_literals;

class OutputStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // as the simulator does
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // Opened first and without waiting, so that the stream's open
        // finds a reader.
        reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    void TearDown() override {
        if (reader_ >= 0) ::close(reader_);
    }
    // Everything the pipe holds now.
    std::string Drain() {
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }

    test::TempDir scratch_;
    std::string fifo_ = (scratch_.path() / "fifo").string();
    int reader_ = -1;
};

TEST_F(OutputStreamTest, DropsWhileTheReaderIsBehindAndCountsOnceDrained) {
    OutputStream& stream = OutputStream::NewFileStream(fifo_, 4096);
    const std::string text(1000, 'x');
    ::testing::internal::CaptureStderr();
    // Until the pipe is full and the stream's thread waits in its write.
    int accepted = 0;
    for (bool flowing = true; flowing; ++accepted) {
        ASSERT_TRUE(stream.Write(text));
        flowing = stream.Flush(200ms);
        ASSERT_LT(accepted, 10000);
    }
    // The queue (4096 bytes, the text in the waiting write included) takes
    // a few more; the rest are dropped, and nobody waits.
    int dropped = 0;
    for (int i = 0; i < 50; ++i) {
        if (stream.Write(text))
            ++accepted;
        else
            ++dropped;
    }
    EXPECT_GE(dropped, 45);
    EXPECT_FALSE(stream.Flush(50ms)) << "the reader is behind";
    std::string read;
    while (!stream.Flush(10ms)) read += Drain();
    read += Drain();
    EXPECT_EQ(read.size(), static_cast<std::size_t>(accepted) * text.size());
    EXPECT_TRUE(stream.Write("after\n"));
    ASSERT_TRUE(stream.Flush(10s));
    EXPECT_EQ(Drain(), "after\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::to_string(dropped) + " event-log entries were not printed on " + fifo_),
              std::string::npos)
        << err;
}

TEST_F(OutputStreamTest, AClosedReaderEndsThePrinting) {
    OutputStream& stream = OutputStream::NewFileStream(fifo_);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(stream.Write("first\n"));
    ASSERT_TRUE(stream.Flush(10s));
    EXPECT_EQ(Drain(), "first\n");
    ::close(reader_);
    reader_ = -1;
    stream.Write("second\n");
    EXPECT_TRUE(stream.Flush(10s));
    EXPECT_FALSE(stream.Write("third\n"));
    EXPECT_TRUE(stream.Flush(10s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvox: printing on " + fifo_ + " stopped: write: Broken pipe"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace kelvox::sim
