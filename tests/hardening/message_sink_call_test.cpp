// The sink receives what a real failing call would have printed.
#include <gtest/gtest.h>

#include <ecatio.h>

#include <string>

namespace {

// The context must point to a live std::string; successive messages run together, so any extra one
// would break the exact match below.
void append(void *context, int stream, const char *text) {
    *static_cast<std::string *>(context) += std::to_string(stream) + ":" + text;
}

TEST(MessageSinkCall, FailingOpenSpeaksToTheSink) {
    std::string heard;
    testing::internal::CaptureStdout();
    EcatSetMessageSink(append, &heard);
    uei *u = EcatOpen("unused.v", "x");
    // Unset before heard is destroyed, and ahead of the checks, so later tests never write through
    // a dangling pointer.
    EcatSetMessageSink(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(heard, "1:ecatOpen : open mode should be 'w' or 'r'\n");
}

}  // namespace
