// A gzip file compressed on a pool of threads.
//
// The stream is cut into chunks of a fixed size and every chunk becomes a
// gzip member of its own (header, deflate data, CRC-32 and length), as pigz
// --independent and BGZF do: gzip, zlib, Python's gzip module and so every
// NIfTI reader take a file of concatenated members as one stream, and the
// members can be compressed at the same time. Chunks are cut at the same
// places whatever the number of threads, so a file's bytes depend on its data
// and the level only.
//
// Memory stays bounded whatever the length of the stream: the data is copied
// into a ring of chunk buffers, a few per thread, and a chunk is written out
// (in order) as soon as it is compressed and its buffer is wanted again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ecat_tool {

struct GzipSettings {
    int threads = 0;  // 0: one per core this process may run on
    int level = 0;    // 0: the default; else 1 (fastest) to 12 (smallest)
};

// The compression level when none is given, and the highest there is.
extern const int gzip_default_level;
extern const int gzip_max_level;
// Uncompressed bytes per gzip member.
extern const std::size_t gzip_chunk_bytes;

// The cores this process may run on (at least 1).
int available_cores();

class ParallelGzip {
  public:
    // Called on a compressing thread with a chunk's number before the chunk
    // is compressed; what it throws fails the stream as a failing compressor
    // would (tests use it to stop a thread mid-stream).
    using ChunkHook = std::function<void(std::size_t chunk)>;

    // Writes to the open descriptor fd from its current position; messages
    // name the file shown_as. expected_bytes (0: unknown) only keeps a short
    // stream from starting more threads than it has chunks. Throws ToolError.
    ParallelGzip(int fd, std::string shown_as, const GzipSettings &settings, std::uint64_t expected_bytes = 0,
                 ChunkHook before_chunk = nullptr);
    // Stops the threads; what was not finished is dropped.
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip &) = delete;
    ParallelGzip &operator=(const ParallelGzip &) = delete;

    // Appends n bytes; throws ToolError when compressing or writing an
    // earlier chunk failed.
    void write(const void *data, std::size_t n);
    // Compresses and writes what is left; throws ToolError when any of the
    // stream did not reach the file.
    void finish();

    int threads() const;

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace ecat_tool
