// What a handle remembers of its directory between calls: mat_enter's view
// of the on-disk ring, and the index behind matrix_find and insert_mdir. The
// remembered state must give what a fresh reading gives, and must never be
// trusted once the file changed behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ecatio.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"
#include "support/wide_directory_file.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

namespace {

int matnum_of(int k) { return mat_numcod(k % 50 + 1, k / 50 + 1, 1, 0, 0); }

std::int64_t length_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Every entry and directory block of the file claims blocks of its own, and
// the file holds `entries` matrices.
void expect_no_shared_block(const std::string &path, std::size_t entries) {
    RawRing ring = parse_ring(ecatio_test::read_bytes(path));
    EXPECT_TRUE(ring.well_formed);
    EXPECT_EQ(ring.entries.size(), entries);
    std::vector<std::pair<int, int>> spans;
    for (const auto &e : ring.entries) spans.push_back({e[1], e[2]});
    for (int blk : ring.blocks) spans.push_back({blk, blk});
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_GT(spans[i].first, spans[i - 1].second) << "two claims share block " << spans[i].first;
}

bool create_empty(const std::string &path) {
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    return mf != nullptr && matrix_close(mf) == 0;
}

// A file whose directory has a free slot in its first block while a second
// one follows, and an entry that claims blocks far past the end: the next
// entries fill the free slot first, and once the file has grown enough the
// far claim counts and pushes the next matrix past it.
bool create_with_free_slot_and_far_claim(const std::string &path, int *far_end) {
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    if (mf == nullptr) return false;
    for (int k = 0; k < 40; ++k)
        if (mat_enter(mf->fptr, mf->mhptr, matnum_of(1000 + k), 1) <= 0) return false;
    if (matrix_close(mf) != 0) return false;
    Bytes b = ecatio_test::read_bytes(path);
    auto slot = [](int i) { return block_at(2) + 16 * static_cast<std::size_t>(i + 1); };
    put_be32(b, slot(30), 0);  // the first block's last slot freed
    put_be32(b, block_at(2), 1);
    put_be32(b, block_at(2) + 12, 30);
    *far_end = static_cast<int>(b.size() / 512) * 3;
    put_be32(b, slot(7) + 8, static_cast<std::uint32_t>(*far_end));
    ecatio_test::write_bytes(path, b);
    return true;
}

// Sets the file's access and modification times seconds into the past.
void age(const std::string &path, int seconds) {
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Every node of a read-only open, in list order, and what matrix_find
// gives for each number.
std::vector<std::vector<int>> directory_of(const std::string &path) {
    std::vector<std::vector<int>> nodes;
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    if (mf == nullptr) return nodes;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next) {
        ecat_dir_entry e{};
        const int found = matrix_find(mf, n->matnum, &e);
        nodes.push_back({n->matnum, n->strtblk, n->endblk, n->matstat, found, e.strtblk});
    }
    EXPECT_EQ(static_cast<int>(nodes.size()), mf->dirlist->nmats);
    matrix_close(mf);
    return nodes;
}

}  // namespace

// The same entries made through a handle (which keeps its directory between
// calls) and through a stream of the caller's own (read afresh every time)
// leave the same bytes.
TEST(EnterCache, SameFileAsAFreshReadingOfTheDirectory) {
    struct Case {
        const char *name;
        bool damaged_start;
    } cases[] = {{"empty file", false}, {"free slot and far claim", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string cached = dir.file("cached.v"), fresh = dir.file("fresh.v");
        int far_end = 0;
        ASSERT_TRUE(c.damaged_start ? create_with_free_slot_and_far_claim(cached, &far_end) : create_empty(cached));
        ecatio_test::write_bytes(fresh, ecatio_test::read_bytes(cached));

        ecat_matrix_file *mf = matrix_open(cached.c_str(), 3, 0);
        ASSERT_NE(mf, nullptr);
        std::FILE *own = std::fopen(fresh.c_str(), "r+b");
        ASSERT_NE(own, nullptr);
        bool passed_far_claim = false;
        for (int k = 0; k < 150; ++k) {
            const int nblks = k % 4;
            const int a = mat_enter(mf->fptr, mf->mhptr, matnum_of(k), nblks);
            const int b = mat_enter(own, nullptr, matnum_of(k), nblks);
            ASSERT_GT(a, 0) << k;
            ASSERT_EQ(a, b) << k;
            passed_far_claim = passed_far_claim || a > far_end;
        }
        ASSERT_EQ(matrix_close(mf), 0);
        ASSERT_EQ(std::fclose(own), 0);
        EXPECT_TRUE(ecatio_test::read_bytes(cached) == ecatio_test::read_bytes(fresh));
        if (c.damaged_start) {
            EXPECT_TRUE(passed_far_claim) << "the file never grew enough to believe the far claim";
            // The freed slot of the first block took the first new entry.
            RawRing ring = parse_ring(ecatio_test::read_bytes(cached));
            ASSERT_GE(ring.entries.size(), 31u);
            EXPECT_EQ(ring.entries[30][0], matnum_of(0));
        }
    }
}

// Entries made through two handles on one file, and through a stream of
// the caller's own, in turns: each sees what the others entered.
TEST(EnterCache, TwoHandlesAndACallersStreamNeverShareABlock) {
    const char *orders[] = {"ABABABABABABABABABAB", "AAAAAAAAAABBBBBBBBBBCCCCCAAAAABBBBB",
                            "ACACACBCBCBCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACB"};
    for (const char *order : orders) {
        SCOPED_TRACE(order);
        TempDir dir;
        const std::string path = dir.file("shared.v");
        ASSERT_TRUE(create_empty(path));
        // A second handle that may write waits for the first one's lock; on
        // a file system without locks both open, as they do here once the
        // first lets its lock go.
        ecat_matrix_file *a = matrix_open(path.c_str(), 3, 0);
        ASSERT_TRUE(a != nullptr);
        ASSERT_EQ(flock(fileno(a->fptr), LOCK_UN), 0);
        ecat_matrix_file *b = matrix_open(path.c_str(), 3, 0);
        std::FILE *c = std::fopen(path.c_str(), "r+b");
        ASSERT_TRUE(b != nullptr && c != nullptr);
        std::size_t n = std::strlen(order);
        for (std::size_t k = 0; k < n; ++k) {
            const int nblks = 1 + static_cast<int>(k % 3);
            const int matnum = matnum_of(static_cast<int>(k));
            int s = 0;
            if (order[k] == 'A') s = mat_enter(a->fptr, a->mhptr, matnum, nblks);
            if (order[k] == 'B') s = mat_enter(b->fptr, b->mhptr, matnum, nblks);
            if (order[k] == 'C') s = mat_enter(c, nullptr, matnum, nblks);
            ASSERT_GT(s, 0) << k;
            // What a writer does next: the subheader block, through its own stream.
            std::FILE *f = order[k] == 'A' ? a->fptr : order[k] == 'B' ? b->fptr : c;
            unsigned char sub[512];
            std::memset(sub, static_cast<int>(k + 1), sizeof sub);
            ASSERT_EQ(fseeko(f, static_cast<off_t>(s - 1) * 512, SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(sub, 1, sizeof sub, f), sizeof sub);
            ASSERT_EQ(std::fflush(f), 0);
        }
        ASSERT_EQ(matrix_close(a), 0);
        ASSERT_EQ(matrix_close(b), 0);
        ASSERT_EQ(std::fclose(c), 0);
        expect_no_shared_block(path, n);
    }
}

// The file changes behind the handle between two entries; the next entry
// still goes after every block in use.
TEST(EnterCache, FileChangedBehindTheHandle) {
    struct Case {
        const char *name;
        // Changes the file; returns the last block the next entry must pass.
        int (*change)(const std::string &path);
        std::size_t entries_added;  // by the change itself
        int entries_before = 5;     // made through the handle before the change
    } cases[] = {
        {"extended by another program",
         [](const std::string &path) {
             std::FILE *f = std::fopen(path.c_str(), "ab");
             std::vector<unsigned char> zeros(512 * 10, 0);
             std::fwrite(zeros.data(), 1, zeros.size(), f);
             std::fclose(f);
             return static_cast<int>(length_of(path) / 512);
         },
         0},
        {"cut after its last entry's first block",
         [](const std::string &path) {
             RawRing ring = parse_ring(ecatio_test::read_bytes(path));
             const int last_start = ring.entries.back()[1];
             EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(last_start) * 512), 0);
             return ring.entries.back()[2];
         },
         0},
        {"entry written into the directory, length unchanged",
         [](const std::string &path) {
             Bytes b = ecatio_test::read_bytes(path);
             RawRing ring = parse_ring(b);
             const std::size_t at = block_at(ring.blocks.back());
             const int used = static_cast<int>(get_be32(b, at + 12));
             const int end = static_cast<int>(b.size() / 512);
             const std::size_t e = at + 16 * static_cast<std::size_t>(used + 1);
             put_be32(b, e, static_cast<std::uint32_t>(matnum_of(999)));
             put_be32(b, e + 4, static_cast<std::uint32_t>(end + 1));
             put_be32(b, e + 8, static_cast<std::uint32_t>(end + 5));  // past the end, but believable
             put_be32(b, e + 12, 1);
             put_be32(b, at, static_cast<std::uint32_t>(31 - used - 1));
             put_be32(b, at + 12, static_cast<std::uint32_t>(used + 1));
             std::FILE *f = std::fopen(path.c_str(), "r+b");
             std::fwrite(b.data(), 1, b.size(), f);
             std::fclose(f);
             return end + 5;
         },
         1},
        {"a full directory block rewritten, length unchanged",
         [](const std::string &path) {
             // The first block's last entry moved past the end (but within
             // belief): neither of the blocks an entry rewrites changed.
             Bytes b = ecatio_test::read_bytes(path);
             const int end = static_cast<int>(b.size() / 512);
             const std::size_t e = block_at(2) + 16 * 31;
             put_be32(b, e + 4, static_cast<std::uint32_t>(end + 1));
             put_be32(b, e + 8, static_cast<std::uint32_t>(end + 5));
             // The change time is kept in clock ticks: a rewrite within the
             // tick of the handle's last entry would not show.
             usleep(30000);
             std::FILE *f = std::fopen(path.c_str(), "r+b");
             std::fwrite(b.data(), 1, b.size(), f);
             std::fclose(f);
             return end + 5;
         },
         0, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("changed.v");
        ASSERT_TRUE(create_empty(path));
        ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
        ASSERT_NE(mf, nullptr);
        for (int k = 0; k < c.entries_before; ++k) ASSERT_GT(mat_enter(mf->fptr, mf->mhptr, matnum_of(k), 2), 0);
        const int must_pass = c.change(path);
        const int s = mat_enter(mf->fptr, mf->mhptr, matnum_of(c.entries_before), 2);
        EXPECT_GT(s, must_pass);
        ASSERT_EQ(matrix_close(mf), 0);
        expect_no_shared_block(path, static_cast<std::size_t>(c.entries_before) + 1 + c.entries_added);
    }
}

// matrix_find answers from the index of a handle's list as the walk of the
// list would: the first node of a number, entered at open or inserted since.
TEST(DirectoryIndex, FindsTheFirstNodeOfANumber) {
    TempDir dir;
    const std::string path = dir.file("index.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    for (int k = 0; k < 300; ++k) {
        const int s = mat_enter(mf->fptr, mf->mhptr, matnum_of(k), 1);
        ASSERT_EQ(insert_mdir({matnum_of(k), s, s + 1, 1}, mf->dirlist), 0);
    }
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(mf, nullptr);
    ecat_dir_entry first{}, e{};
    ASSERT_EQ(matrix_find(mf, matnum_of(7), &first), 0);
    // A second node of the same number, and a new number.
    ASSERT_EQ(insert_mdir({matnum_of(7), 90000, 90001, 1}, mf->dirlist), 0);
    ASSERT_EQ(insert_mdir({matnum_of(400), 90002, 90003, 1}, mf->dirlist), 0);
    EXPECT_EQ(mf->dirlist->nmats, 302);
    ASSERT_EQ(matrix_find(mf, matnum_of(7), &e), 0);
    EXPECT_EQ(e.strtblk, first.strtblk);
    ASSERT_EQ(matrix_find(mf, matnum_of(400), &e), 0);
    EXPECT_EQ(e.strtblk, 90002);
    EXPECT_EQ(matrix_find(mf, matnum_of(401), &e), -1);
    for (int k = 0; k < 300; ++k) ASSERT_EQ(matrix_find(mf, matnum_of(k), nullptr), 0) << k;
    int walked = 0;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next) ++walked;
    EXPECT_EQ(walked, 302);
    EXPECT_EQ(matrix_close(mf), 0);
}

// A list and a record the caller made are used as they stand.
TEST(DirectoryIndex, ListAndRecordOfTheCallersOwn) {
    auto *list = static_cast<ecat_dir_list *>(std::calloc(1, sizeof(ecat_dir_list)));
    ASSERT_NE(list, nullptr);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(insert_mdir({matnum_of(k), 10 + k, 10 + k, 1}, list), 0);
    ASSERT_EQ(insert_mdir({matnum_of(2), 99, 99, 1}, list), 0);
    EXPECT_EQ(list->nmats, 6);
    ecat_matrix_file record{};
    record.dirlist = list;
    ecat_dir_entry e{};
    ASSERT_EQ(matrix_find(&record, matnum_of(2), &e), 0);
    EXPECT_EQ(e.strtblk, 12);
    ASSERT_EQ(matrix_find(&record, matnum_of(4), &e), 0);
    EXPECT_EQ(e.strtblk, 14);
    EXPECT_EQ(matrix_find(&record, matnum_of(5), &e), -1);
    int k = 0;
    for (ecat_dir_node *n = list->first; n != nullptr; ++k) {
        EXPECT_EQ(n->strtblk, k < 5 ? 10 + k : 99);
        ecat_dir_node *next = n->next;
        std::free(n);
        n = next;
    }
    EXPECT_EQ(k, 6);
    std::free(list);
}

// A directory laid out block after block is read several blocks at a time;
// each block is still checked as it is reached, and a damaged one is named.
TEST(RingReading, BlocksReadAheadAreCheckedOneByOne) {
    struct Case {
        const char *name;
        int block, word;  // the word of that block set to value
        std::uint32_t value;
        const char *says;  // empty: the file opens
    } cases[] = {
        {"sound", 2, 0, 0, ""},
        {"count out of range in the fifth block", 6, 3, 40,
         "is damaged: directory block 6 counts 40 entries (0 to 31 fit a block)"},
        {"last block links past the end", 8, 1, 100000,
         "is damaged: directory block 8 links to block 100000, past the end of the file"},
        {"a block links back into the ring", 7, 1, 4,
         "is damaged: directory block 7 links back to block 4, the directory loops"},
    };
    TempDir dir;
    const std::string path = dir.file("wide.S");
    ASSERT_TRUE(wide_directory::write_file(path, 200));  // directory blocks 2 to 8
    const Bytes sound = ecatio_test::read_bytes(path);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = sound;
        if (c.value != 0) put_be32(b, block_at(c.block) + 4 * static_cast<std::size_t>(c.word), c.value);
        ecatio_test::write_bytes(path, b);
        ecat_matrix_file *mf = nullptr;
        const std::string out = ecatio_test::capture_stdout([&] { mf = matrix_open(path.c_str(), 1, 0); });
        if (*c.says == '\0') {
            ASSERT_NE(mf, nullptr);
            EXPECT_EQ(mf->dirlist->nmats, 200);
            ecat_dir_entry e{};
            ASSERT_EQ(matrix_find(mf, 200, &e), 0);
            EXPECT_EQ(e.strtblk, 9 + 2 * 199);
            matrix_close(mf);
        } else {
            EXPECT_EQ(mf, nullptr);
            EXPECT_EQ(out, "matrix_open : " + path + " " + c.says + "\n");
        }
    }
}

// A file that has not changed for a while is opened again without reading
// its directory again: what the open keeps answers as a fresh reading does,
// and a change to the file, by the library or by another program, is seen at
// the next open.
TEST(KeptDirectory, AnswersAsAFreshReadingUntilTheFileChanges) {
    struct Case {
        const char *name;
        void (*change)(const std::string &path);
        int entries;  // after the change
    } cases[] = {
        {"an entry's blocks moved, length unchanged",
         [](const std::string &path) {
             Bytes b = ecatio_test::read_bytes(path);
             RawRing ring = parse_ring(b);
             const std::size_t e = block_at(ring.blocks[1]) + 16 + 4;
             put_be32(b, e, get_be32(b, e) + 1);
             std::FILE *f = std::fopen(path.c_str(), "r+b");
             std::fwrite(b.data(), 1, b.size(), f);
             std::fclose(f);
         },
         100},
        {"a matrix entered through the library",
         [](const std::string &path) {
             ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
             ASSERT_NE(mf, nullptr);
             EXPECT_GT(mat_enter(mf->fptr, mf->mhptr, matnum_of(4999), 2), 0);
             matrix_close(mf);
         },
         101},
        {"replaced by another file of as many entries",
         [](const std::string &path) {
             ASSERT_TRUE(wide_directory::write_file(path + ".new", 100));
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("wide.s");
        ASSERT_TRUE(wide_directory::write_file(path, 100));
        age(path, 60);
        const auto first = directory_of(path);
        ASSERT_EQ(first.size(), 100u);
        EXPECT_EQ(directory_of(path), first);
        c.change(path);
        const auto changed = directory_of(path);
        EXPECT_EQ(changed.size(), static_cast<std::size_t>(c.entries));
        if (c.entries == 100 && std::string(c.name) != "replaced by another file of as many entries") {
            EXPECT_NE(changed, first);
        }
        // However far back its times are set, the changed file is read afresh.
        age(path, 60);
        EXPECT_EQ(directory_of(path), changed);
    }
}
