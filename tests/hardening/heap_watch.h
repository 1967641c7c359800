// The peak of live heap bytes while a piece of a test runs, counted by
// malloc, calloc, realloc and free of this test program (heap_watch.cpp
// replaces them with counting wrappers around glibc's own). A reader that
// reserves memory for what a header claims, rather than for what the file
// holds, shows up here even when the kernel never backs the block with pages.
//
// Sanitizer builds bring their own allocator and cannot be watched this way:
// there available() is false and the peak stays 0.
#pragma once

#include <cstddef>

namespace heap_watch {

bool available();

// Starts counting from the current moment: the peak is measured above what
// is live now. Not for use while other threads allocate.
void start();
// Largest growth of live heap bytes since start().
std::size_t peak_growth();
void stop();

}  // namespace heap_watch
