/*
 * Checks where library messages go: to a sink installed by the calling thread, or to stdout and
 * stderr when that thread has none. The tests install a callback that appends stream and text to a
 * vector, send messages through the internal print functions, then compare the vector or the
 * captured streams with exact expected text.
 */
#include <gtest/gtest.h>

#include <ecatio.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/messages.h"

namespace {

using Heard = std::vector<std::pair<int, std::string>>;

void collect(void *context, int stream, const char *text) { static_cast<Heard *>(context)->emplace_back(stream, text); }

// Installs a collecting sink for the scope of one test.
struct Listening {
    Heard heard;
    // The sink keeps the address of this object's own vector, so the object must stay where it was
    // built while it listens.
    Listening() { EcatSetMessageSink(collect, &heard); }
    // Clears the sink instead of restoring an earlier one: after a nested scope ends, the thread
    // has no sink at all.
    ~Listening() { EcatSetMessageSink(nullptr, nullptr); }
};

TEST(MessageSink, TakesEachMessageWithItsStreamAndPrintsNothing) {
    // At 3000 characters, this must still arrive uncut and as a single entry.
    std::string long_name(3000, 'x');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Heard heard;
    {
        Listening l;
        ecatio::print_out("frame %d of %s\n", 3, "scan.v");
        ecatio::print_err("no newline");
        ecatio::put_line("a line");
        ecatio::print_out("%s", long_name.c_str());
        // Copied out because the vector dies with the listener at the closing brace.
        heard = l.heard;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Heard expected = {{ECAT_MESSAGE_STDOUT, "frame 3 of scan.v\n"},
                            {ECAT_MESSAGE_STDERR, "no newline"},
                            {ECAT_MESSAGE_STDOUT, "a line\n"},
                            {ECAT_MESSAGE_STDOUT, long_name}};
    EXPECT_EQ(heard, expected);
}

TEST(MessageSink, WithoutSinkTheBytesGoToTheirStream) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ecatio::print_out("out %d\n", 1);
    ecatio::put_line("line");
    ecatio::print_err("err %s", "two");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out 1\nline\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err two");
}

TEST(MessageSink, BelongsToTheThreadThatInstalledIt) {
    Listening l;
    Heard other;
    std::thread t([&] {
        // This thread has no sink yet: its message is printed, not heard here.
        testing::internal::CaptureStdout();
        ecatio::print_out("printed\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\n");
        EcatSetMessageSink(collect, &other);
        ecatio::print_out("heard by the other\n");
        EcatSetMessageSink(nullptr, nullptr);
    });
    // Joining first makes it safe to read the other thread's vector.
    t.join();
    ecatio::print_out("heard here\n");
    EXPECT_EQ(other, (Heard{{ECAT_MESSAGE_STDOUT, "heard by the other\n"}}));
    EXPECT_EQ(l.heard, (Heard{{ECAT_MESSAGE_STDOUT, "heard here\n"}}));
}

// Code that listens for a while puts back the sink it found.
TEST(MessageSink, TheSinkFoundCanBePutBack) {
    Listening outer;
    EcatMessageSink found = nullptr;
    void *found_context = nullptr;
    EcatGetMessageSink(&found, &found_context);
    EXPECT_EQ(found, &collect);
    EXPECT_EQ(found_context, &outer.heard);
    {
        Listening inner;
        ecatio::print_out("inner\n");
        EXPECT_EQ(inner.heard.size(), 1u);
    }
    // Needed because the inner listener's destructor left no sink; without it "outer" would be
    // printed, not collected.
    EcatSetMessageSink(found, found_context);
    ecatio::print_out("outer\n");
    EXPECT_EQ(outer.heard, (Heard{{ECAT_MESSAGE_STDOUT, "outer\n"}}));
    // Null for both outputs must be accepted; returning normally is the whole check.
    EcatGetMessageSink(nullptr, nullptr);
}

}  // namespace
