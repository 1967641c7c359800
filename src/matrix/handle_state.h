// The state a handle keeps so that its directory costs the same at the
// 100 000th matrix as at the first: an index of the in-memory list for
// matrix_find and insert_mdir, and what mat_enter learnt of the on-disk
// directory. The public functions are handed a record, a list or a stream,
// any of which may be the caller's own; the registry tells which are a
// handle's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/owned.h"
#include "ecatio.h"

namespace ecatio {

// The first node of each matrix number: open addressing in one block, at
// most three quarters full (a node per entry would cost an allocation per
// matrix at every open).
class MatnumTable {
  public:
    void clear() {
        slots_.clear();
        used_ = 0;
    }
    // Room for n numbers without growing.
    void reserve(std::size_t n) {
        std::size_t size = 64;
        while (4 * n > 3 * size) size *= 2;
        if (size > slots_.size()) rehash(size);
    }
    // Keeps the node already there for the same number. Out of memory
    // throws, with the table as it was.
    void add(ecat_dir_node *node) {
        if (4 * (used_ + 1) > 3 * slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
        ecat_dir_node *&slot = slots_[probe(slots_, node->matnum)];
        if (slot != nullptr) return;
        slot = node;
        ++used_;
    }
    const ecat_dir_node *find(int matnum) const { return slots_.empty() ? nullptr : slots_[probe(slots_, matnum)]; }

  private:
    // The slot that holds matnum, or the empty one where it would go.
    static std::size_t probe(const std::vector<ecat_dir_node *> &slots, int matnum) {
        const std::size_t mask = slots.size() - 1;
        const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(matnum)) * 0x9E3779B97F4A7C15ull;
        std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
        while (slots[i] != nullptr && slots[i]->matnum != matnum) i = (i + 1) & mask;
        return i;
    }
    void rehash(std::size_t size) {
        std::vector<ecat_dir_node *> bigger(size, nullptr);
        for (ecat_dir_node *n : slots_)
            if (n != nullptr) bigger[probe(bigger, n->matnum)] = n;
        slots_.swap(bigger);
    }

    std::vector<ecat_dir_node *> slots_;
    std::size_t used_ = 0;
};

// The in-memory list with its tail and the first node of every matrix
// number. A handle's list changes through insert_mdir alone; in_step()
// notices a list changed any other way (a count, a first node or a tail
// that is not the one indexed), and then the list is walked as it stands.
class ListIndex {
  public:
    explicit ListIndex(ecat_dir_list *list) : list_(list) {}

    ecat_dir_list *list() const { return list_; }
    bool in_step() const {
        return ready_ && list_->nmats == count_ && list_->first == first_ &&
               (tail_ == nullptr || tail_->next == nullptr);
    }
    // The first node of matnum, null when there is none; only while in step.
    const ecat_dir_node *find(int matnum) const { return by_matnum_.find(matnum); }
    // Link node, not yet linked, behind the tail; only while in step. A
    // failure (out of memory) leaves the list as it was.
    void append(ecat_dir_node *node);
    // Index the list as it stands.
    void rebuild();

  private:
    ecat_dir_list *list_;
    ecat_dir_node *first_ = nullptr;
    ecat_dir_node *tail_ = nullptr;
    int count_ = 0;
    bool ready_ = false;
    MatnumTable by_matnum_;
};

// What mat_enter keeps between calls (mat_enter.cpp).
struct EnterCache;
struct EnterCacheDeleter {
    void operator()(EnterCache *c) const noexcept;
};

struct HandleState {
    HandleState(const ecat_matrix_file *h, std::FILE *f, ecat_dir_list *list) : handle(h), stream(f), index(list) {}

    const ecat_matrix_file *handle;
    std::FILE *stream;
    ListIndex index;
    // The nodes matrix_open made, in one block; insert_mdir adds single ones.
    CPtr<ecat_dir_node> slab;
    std::size_t slab_nodes = 0;
    std::unique_ptr<EnterCache, EnterCacheDeleter> enter;
};

// The handle that owns f wrote its main header (or another block no entry
// depends on): the change this made is its own, not someone else's, and its
// directory cache stays trusted.
void note_own_write(std::FILE *f);

// Registered from the moment a handle is handed out until matrix_close; each
// lookup answers for the record, the stream or the list the handle was
// opened with, and is null for anything else.
void register_handle(HandleState *s);
void unregister_handle(HandleState *s);
HandleState *state_of_handle(const ecat_matrix_file *m);
HandleState *state_of_stream(const std::FILE *f);
HandleState *state_of_list(const ecat_dir_list *l);

}  // namespace ecatio
