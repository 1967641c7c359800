#include "hardening/heap_watch.h"

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HEAP_WATCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_WATCH_SANITIZED 1
#endif

#if defined(HEAP_WATCH_SANITIZED) || !defined(__GLIBC__)

namespace heap_watch {
bool available() { return false; }
void start() {}
std::size_t peak_growth() { return 0; }
void stop() {}
}  // namespace heap_watch

#else

#include <malloc.h>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace {

// Plain counters: the watch runs in one thread (a forked child), and while
// it is off the wrappers only read `on`.
bool on = false;
// Signed, because freeing a block that was allocated before start() takes the balance below zero.
long long live = 0;
long long peak = 0;

void note_new(void *p) {
    if (!on || p == nullptr) return;
    live += static_cast<long long>(malloc_usable_size(p));
    if (live > peak) peak = live;
}

void note_gone(void *p) {
    if (on && p != nullptr) live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {

void *malloc(std::size_t n) noexcept {
    void *p = __libc_malloc(n);
    note_new(p);
    return p;
}

void *calloc(std::size_t n, std::size_t size) noexcept {
    void *p = __libc_calloc(n, size);
    note_new(p);
    return p;
}

void *realloc(void *old, std::size_t n) noexcept {
    // The old block is subtracted first, since its size can no longer be asked for once realloc
    // has released it.
    note_gone(old);
    void *p = __libc_realloc(old, n);
    // A failed realloc keeps the old block.
    note_new(p != nullptr || n == 0 ? p : old);
    return p;
}

void free(void *p) noexcept {
    note_gone(p);
    __libc_free(p);
}

}  // extern "C"

namespace heap_watch {

bool available() { return true; }

void start() {
    live = 0;
    peak = 0;
    on = true;
}

std::size_t peak_growth() { return peak > 0 ? static_cast<std::size_t>(peak) : 0; }

void stop() { on = false; }

}  // namespace heap_watch

#endif
