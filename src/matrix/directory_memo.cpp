// Kept directories (see directory_memo.h). A kept directory stands for its
// file only while the key is the same. A write changes the modification and
// change times, but file systems stamp them from a coarse clock (a tick of a
// few milliseconds), so a write of the same size within the tick of the
// previous one could leave the key as it was. A file is therefore given a
// key only when both times are more than two seconds old: any later write
// stamps a later tick, whatever the clock's grain. Writes through this
// process's handles forget everything besides.
#include "matrix/directory_memo.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <new>

namespace ecatio {

namespace {

constexpr std::size_t kKeptFiles = 8;
// Entries kept in all (24 bytes each: some 6 MB); the least recently used
// directories go first, and one larger than this is read each time.
constexpr std::size_t kKeptEntries = std::size_t(1) << 18;
constexpr long long kSettledSeconds = 2;

struct Kept {
    DirectoryKey key;
    std::vector<ecat_dir_node> nodes;
};

std::mutex kept_lock;
std::list<Kept> kept;  // most recently used first
std::size_t kept_entries = 0;

bool same_key(const DirectoryKey &a, const DirectoryKey &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns &&
           a.ctime_s == b.ctime_s && a.ctime_ns == b.ctime_ns && a.kind == b.kind &&
           std::memcmp(a.block1, b.block1, sizeof a.block1) == 0;
}

}  // namespace

bool directory_key(std::FILE *f, FileKind kind, const unsigned char *block1, DirectoryKey *key) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const long long settled = static_cast<long long>(now.tv_sec) - kSettledSeconds;
    if (static_cast<long long>(st.st_mtim.tv_sec) >= settled || static_cast<long long>(st.st_ctim.tv_sec) >= settled)
        return false;
    key->dev = static_cast<unsigned long long>(st.st_dev);
    key->ino = static_cast<unsigned long long>(st.st_ino);
    key->size = static_cast<long long>(st.st_size);
    key->mtime_s = static_cast<long long>(st.st_mtim.tv_sec);
    key->mtime_ns = static_cast<long long>(st.st_mtim.tv_nsec);
    key->ctime_s = static_cast<long long>(st.st_ctim.tv_sec);
    key->ctime_ns = static_cast<long long>(st.st_ctim.tv_nsec);
    key->kind = kind;
    std::memcpy(key->block1, block1, sizeof key->block1);
    return true;
}

// Out of memory only means the directory is read from the file.
bool recall_directory(const DirectoryKey &key, std::vector<ecat_dir_node> *nodes) {
    std::lock_guard<std::mutex> hold(kept_lock);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (!same_key(it->key, key)) continue;
        try {
            *nodes = it->nodes;
        } catch (const std::bad_alloc &) {
            return false;
        }
        kept.splice(kept.begin(), kept, it);
        return true;
    }
    return false;
}

void keep_directory(const DirectoryKey &key, const std::vector<ecat_dir_node> &nodes) {
    if (nodes.size() > kKeptEntries) return;
    std::lock_guard<std::mutex> hold(kept_lock);
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (same_key(it->key, key)) {
            kept_entries -= it->nodes.size();
            kept.erase(it);
            break;
        }
    try {
        kept.push_front(Kept{key, nodes});
    } catch (const std::bad_alloc &) {
        return;
    }
    kept_entries += nodes.size();
    while (kept.size() > kKeptFiles || kept_entries > kKeptEntries) {
        kept_entries -= kept.back().nodes.size();
        kept.pop_back();
    }
}

void forget_directories() {
    std::lock_guard<std::mutex> hold(kept_lock);
    kept.clear();
    kept_entries = 0;
}

}  // namespace ecatio
