// Opening, creating and closing matrix files.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/c_boundary.h"
#include "common/checked.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "matrix/directory.h"
#include "matrix/directory_memo.h"
#include "matrix/file_kind.h"
#include "matrix/handle.h"
#include "matrix/handle_state.h"
#include "matrix/main_header_io.h"
#include "matrix/matrix_number.h"

namespace ecatio {

namespace {

// A handle that may write holds an exclusive lock on its file (flock, so
// that two handles of one process exclude each other too) from before it
// reads the directory until it closes: appends from two writers would
// otherwise both take the blocks after the last matrix. A second writer
// waits for the lock, ECATIO_LOCK_WAIT_MS milliseconds at most (10 s
// unless set), then is refused. A file system without locks is written
// without one, as before.
bool lock_for_writing(int fd, const char *who, const char *name) {
    long wait_ms = 10000;
    if (const char *env = std::getenv("ECATIO_LOCK_WAIT_MS")) {
        char *end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && v >= 0) wait_ms = v;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ecatio::fail_out(ECAT_ERROR_OPEN,
                             "%s : %s is being written through another handle; not opened for writing\n", who, name);
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Everything a handle owns, released together unless handed over.
struct HandleParts {
    CPtr<OpenMatrixFile> handle;
    CPtr<char> fname;
    CPtr<ecat_main_header> mh;
    CPtr<ecat_dir_list> dirlist;  // its nodes are released by the destructor
    CPtr<char> iobuf;
    std::unique_ptr<HandleState> state;
    StdFile file;

    HandleParts() = default;
    HandleParts(const HandleParts &) = delete;
    HandleParts &operator=(const HandleParts &) = delete;
    ~HandleParts() {
        if (dirlist)
            free_dir_list(dirlist.release(), state ? state->slab.get() : nullptr, state ? state->slab_nodes : 0);
    }

    bool allocate(const char *name) {
        handle = calloc_one<OpenMatrixFile>();
        std::size_t n = std::strlen(name);
        fname = calloc_array<char>(n + 1);
        mh = calloc_one<ecat_main_header>();
        dirlist = calloc_one<ecat_dir_list>();
        iobuf = calloc_array<char>(kStreamBuffer);
        if (!handle || !fname || !mh || !dirlist || !iobuf) return false;
        std::memcpy(fname.get(), name, n);
        return true;
    }

    bool open_stream(const char *name, const char *how) {
        file.reset(std::fopen(name, how));
        return file && buffer_stream();
    }

    // A new file, emptied only once it is locked: another writer's file is
    // never cut under it.
    bool create_stream(const char *name) {
        const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        if (!lock_for_writing(fd, "matrix_create", name) || ftruncate(fd, 0) != 0) return close_keeping_errno(fd);
        file.reset(fdopen(fd, "w+b"));
        if (!file) return close_keeping_errno(fd);
        return buffer_stream();
    }

    static bool close_keeping_errno(int fd) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }

    bool buffer_stream() {
        if (setvbuf(file.get(), iobuf.get(), _IOFBF, kStreamBuffer) != 0) return false;
        state.reset(new HandleState(&handle->pub, file.get(), dirlist.get()));
        return true;
    }

    // The handle, registered; the parts are its own from here on.
    ecat_matrix_file *release() {
        register_handle(state.get());
        OpenMatrixFile *h = handle.release();
        h->pub.fname = fname.release();
        h->pub.mhptr = mh.release();
        h->pub.dirlist = dirlist.release();
        h->pub.fptr = file.release();
        h->iobuf = iobuf.release();
        h->state = state.release();
        return &h->pub;
    }
};

// The matrices of the ring, in file order. A present matrix (matstat 1) must
// not end before it starts. It may reach past the end of the file: real files
// are cut after their last value, and a matrix that was entered but not yet
// written (a writer failed half way) must not lock the file for good.
// A directory that cannot be used is told in one line, so that a caller can
// tell a damaged file from one that is not ECAT at all.
// The present entries of the ring into found, in file order; false after
// the line that says why the directory cannot be used.
bool read_present_entries(std::FILE *f, const char *name, FileKind kind, std::int64_t file_bytes,
                          std::vector<ecat_dir_node> *found) {
    std::vector<DirBlock> ring;
    ByteOrder order = kind == FileKind::Ecat7 ? ByteOrder::Big : ByteOrder::Little;
    DirFault fault = read_dir_ring(f, order, file_bytes, &ring);
    if (!fault) fault = check_entries(ring);
    if (fault) {
        char text[160];
        describe_fault(fault, text, sizeof text);
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "matrix_open : %s %s\n", name, text);
        return false;
    }
    for (const DirBlock &b : ring) {
        for (const DirSlot &s : b.slot) {
            if (!slot_taken(s) || s.matstat != 1) continue;
            // The ECAT 7 code holds frames up to 511 only; a larger ECAT 6 frame
            // would alias a lower one and hand out the wrong matrix.
            if (kind == FileKind::Ecat6 && (s.matnum & 0xFFF) > 0x1FF) {
                ecatio::fail_out(
                    ECAT_ERROR_UNSUPPORTED,
                    "matrix_open : %s holds ECAT 6 frame %0d, above the 511 frames that can be told apart\n", name,
                    s.matnum & 0xFFF);
                return false;
            }
            ecat_dir_node node{};
            node.matnum = kind == FileKind::Ecat6 ? ecat6_matnum_to_ecat7(s.matnum) : s.matnum;
            node.strtblk = s.strtblk;
            node.endblk = s.endblk;
            node.matstat = s.matstat;
            found->push_back(node);
        }
    }
    return true;
}

// The matrices of the ring, in file order. A present matrix (matstat 1) must
// not end before it starts. It may reach past the end of the file: real files
// are cut after their last value, and a matrix that was entered but not yet
// written (a writer failed half way) must not lock the file for good.
// A directory that cannot be used is told in one line, so that a caller can
// tell a damaged file from one that is not ECAT at all. With a key, the
// directory comes from an earlier open of the same file when one kept it.
bool load_directory(std::FILE *f, const char *name, FileKind kind, std::int64_t file_bytes, HandleState *state,
                    const DirectoryKey *key) {
    std::vector<ecat_dir_node> found;
    if (key == nullptr || !recall_directory(*key, &found)) {
        found.clear();
        if (!read_present_entries(f, name, kind, file_bytes, &found)) return false;
        if (key != nullptr) keep_directory(*key, found);
    }
    const std::size_t present = found.size();
    // One block for every node: a directory of thousands of matrices is
    // opened again for each volume read.
    state->slab = calloc_array<ecat_dir_node>(present);
    if (present > 0 && !state->slab) {
        note_error(ECAT_ERROR_MEMORY, "matrix_open : out of memory for the directory of %s", name);
        return false;
    }
    state->slab_nodes = present;
    ecat_dir_list *list = state->index.list();
    ecat_dir_node *node = state->slab.get();
    ecat_dir_node **tail = &list->first;
    for (const ecat_dir_node &n : found) {
        *node = n;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
        ++node;
    }
    list->nmats = static_cast<int>(present);
    state->index.rebuild();
    return true;
}

ecat_matrix_file *open_existing(const char *name, int mode) {
    if (name == nullptr || (mode != 1 && mode != 3)) return refused<ecat_matrix_file *>(nullptr, "matrix_open");
    HandleParts parts;
    if (!parts.allocate(name)) {
        note_error(ECAT_ERROR_MEMORY, "matrix_open : out of memory for %s", name);
        return nullptr;
    }
    if (!parts.open_stream(name, mode == 1 ? "rb" : "r+b")) {
        note_error(ECAT_ERROR_OPEN, "matrix_open : cannot open %s: %s", name, std::strerror(errno));
        return nullptr;
    }
    std::FILE *f = parts.file.get();
    if (mode == 3 && !lock_for_writing(fileno(f), "matrix_open", name)) return nullptr;
    std::int64_t bytes = file_size(f);
    if (bytes < 0) {
        note_error(ECAT_ERROR_OPEN, "matrix_open : cannot tell the size of %s", name);
        return nullptr;
    }
    if (bytes == 0) {
        ecatio::fail_out(ECAT_ERROR_NOT_ECAT, "matrix_open : %s is empty\n", name);
        return nullptr;
    }
    unsigned char block1[kBlockSize];
    // Past the stream, so that its buffer holds nothing read before the
    // directory: a matrix the directory names is then read as written.
    if (bytes < kBlockSize || !pread_at(f, 0, block1, sizeof block1)) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "matrix_open : %s is damaged: %lld bytes, shorter than a main header\n",
                         name, static_cast<long long>(bytes));
        return nullptr;
    }
    FileKind kind = kind_of_main_block(block1);
    if (kind == FileKind::NotEcat) {
        ecatio::fail_out(ECAT_ERROR_NOT_ECAT, "matrix_open : %s is not an ECAT file\n", name);
        return nullptr;
    }
    // ECAT 6 files are read only: nothing here writes their VAX layout.
    if (kind == FileKind::Ecat6 && mode != 1) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, "matrix_open : %s is an ECAT 6 file, which opens for reading only\n",
                         name);
        return nullptr;
    }
    present_main_header(kind, block1, parts.mh.get());
    // Only a read-only handle takes a kept directory: one that writes
    // changes it, and forgets every kept one when it does (write_dir_block).
    DirectoryKey key;
    const bool keyed = mode == 1 && directory_key(f, kind, block1, &key);
    if (!load_directory(f, name, kind, bytes, parts.state.get(), keyed ? &key : nullptr)) return nullptr;
    return parts.release();
}

ecat_matrix_file *create_new(const char *name, int mode, const ecat_main_header *mh) {
    if (name == nullptr || mode != 2 || mh == nullptr) return refused<ecat_matrix_file *>(nullptr, "matrix_create");
    HandleParts parts;
    if (!parts.allocate(name)) {
        note_error(ECAT_ERROR_MEMORY, "matrix_create : out of memory for %s", name);
        return nullptr;
    }
    *parts.mh = *mh;
    fill_default_magic(parts.mh.get());
    if (!parts.create_stream(name)) {
        // A refused lock has said so already.
        if (errno != EWOULDBLOCK)
            note_error(ECAT_ERROR_OPEN, "matrix_create : cannot create %s: %s", name, std::strerror(errno));
        return nullptr;
    }
    std::FILE *f = parts.file.get();
    DirBlock empty;
    empty.blk = kFirstDirBlock;
    empty.nfree = kEntriesPerDirBlock;
    empty.nextblk = kFirstDirBlock;
    if (!write_main_header(f, parts.mh.get()) || !write_dir_block(f, empty) || std::fflush(f) != 0) {
        note_error(ECAT_ERROR_WRITE, "matrix_create : cannot write %s: %s", name, std::strerror(errno));
        return nullptr;
    }
    parts.state->index.rebuild();
    return parts.release();
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API ecat_matrix_file *matrix_open(const char *name, int mode, int /*mtype*/) {
    return ecatio::guarded<ecat_matrix_file *>(nullptr, [&] { return ecatio::open_existing(name, mode); });
}

ECATIO_API ecat_matrix_file *matrix_create(const char *name, int mode, ecat_main_header *mh) {
    return ecatio::guarded<ecat_matrix_file *>(nullptr, [&] { return ecatio::create_new(name, mode, mh); });
}

ECATIO_API int matrix_close(ecat_matrix_file *mptr) {
    ecatio::CallScope scope;
    if (mptr == nullptr) {
        ecatio::refused(-1, "matrix_close");
        scope.finish(true);
        return -1;
    }
    auto *h = reinterpret_cast<ecatio::OpenMatrixFile *>(mptr);
    ecatio::HandleState *state = h->state;
    // Forgotten before the stream closes: a stream opened meanwhile may
    // take the same address.
    if (state != nullptr) {
        ecatio::guarded(0, [&] {
            ecatio::unregister_handle(state);
            return 0;
        });
    }
    int rc = 0;
    if (mptr->fptr != nullptr && std::fclose(mptr->fptr) != 0) {
        ecatio::note_error(ECAT_ERROR_WRITE, "matrix_close : cannot close %s: %s",
                           mptr->fname != nullptr ? mptr->fname : "the file", std::strerror(errno));
        rc = -1;
    }
    std::free(h->iobuf);
    std::free(mptr->fname);
    std::free(mptr->mhptr);
    ecatio::free_dir_list(mptr->dirlist, state != nullptr ? state->slab.get() : nullptr,
                          state != nullptr ? state->slab_nodes : 0);
    delete state;
    std::free(h);
    scope.finish(rc != 0);
    return rc;
}

}  // extern "C"
