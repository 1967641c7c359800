// The in-memory directory: a singly linked list in file order, indexed for
// the lists of open handles.
#include <cstdlib>
#include <functional>

#include "common/c_boundary.h"
#include "matrix/handle.h"
#include "matrix/handle_state.h"

namespace ecatio {

namespace {

// std::less gives a total order even for pointers into unrelated blocks, where the built-in
// comparison promises none, and most nodes tested here may come from separate allocations. The
// range is half open, and a null slab means no node lies inside.
bool inside(const ecat_dir_node *n, const ecat_dir_node *slab, std::size_t count) {
    std::less<const ecat_dir_node *> before;
    return slab != nullptr && !before(n, slab) && before(n, slab + count);
}

void copy_entry(const ecat_dir_node &n, ecat_dir_entry *entry) {
    // A null entry is allowed: the caller then learns only whether the matrix exists.
    if (entry == nullptr) return;
    entry->matnum = n.matnum;
    entry->strtblk = n.strtblk;
    entry->endblk = n.endblk;
    entry->matstat = n.matstat;
}

// A list the registry does not know, or one changed behind its index: the
// last node is found by walking.
int append_walking(ecat_dir_list *list, ecat_dir_node *node) {
    // tail points at a link rather than at a node, so an empty list needs no case of its own: the
    // loop stops at once and the node becomes list->first.
    ecat_dir_node **tail = &list->first;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    ++list->nmats;
    return 0;
}

}  // namespace

void free_dir_list(ecat_dir_list *list, const ecat_dir_node *slab, std::size_t slab_nodes) {
    if (list == nullptr) return;
    ecat_dir_node *n = list->first;
    while (n != nullptr) {
        // The link must be read before the node is freed.
        ecat_dir_node *next = n->next;
        // A slab node is part of a larger allocation and cannot be freed alone. With the default
        // null slab every node is freed singly.
        if (!inside(n, slab, slab_nodes)) std::free(n);
        n = next;
    }
    std::free(list);
}

ecat_dir_node *new_dir_node(const ecat_dir_entry &e) {
    // The zero fill leaves next null, and append_walking relies on that to end the list.
    auto *node = static_cast<ecat_dir_node *>(std::calloc(1, sizeof(ecat_dir_node)));
    if (node == nullptr) return nullptr;
    node->matnum = e.matnum;
    node->strtblk = e.strtblk;
    node->endblk = e.endblk;
    node->matstat = e.matstat;
    return node;
}

void ListIndex::append(ecat_dir_node *node) {
    // Growing the table can throw, so this comes before any link or count changes. For a number
    // already indexed the table keeps its earlier node, yet the new node is still linked below.
    by_matnum_.add(node);
    node->next = nullptr;
    (tail_ != nullptr ? tail_->next : list_->first) = node;
    if (first_ == nullptr) first_ = node;
    tail_ = node;
    ++count_;
    ++list_->nmats;
}

void ListIndex::rebuild() {
    // Cleared until the walk is complete: if an allocation throws midway, in_step() stays false
    // and the half-built table is not consulted.
    ready_ = false;
    by_matnum_.clear();
    by_matnum_.reserve(list_->nmats > 0 ? static_cast<std::size_t>(list_->nmats) : 0);
    first_ = list_->first;
    tail_ = nullptr;
    for (ecat_dir_node *n = first_; n != nullptr; n = n->next) {
        by_matnum_.add(n);
        tail_ = n;
    }
    // Taken from nmats rather than counted in the walk, because in_step() compares it with that
    // same field.
    count_ = list_->nmats;
    ready_ = true;
}

}  // namespace ecatio

extern "C" {

ECATIO_API int insert_mdir(ecat_dir_entry entry, ecat_dir_list *list) {
    ecatio::CallScope scope;
    if (list == nullptr) {
        ecatio::note_error(ECAT_ERROR_ARGUMENT, "insert_mdir: no directory list");
        scope.finish(true);
        return -1;
    }
    ecat_dir_node *node = ecatio::new_dir_node(entry);
    if (node == nullptr) {
        ecatio::note_error(ECAT_ERROR_MEMORY, "insert_mdir: out of memory");
        scope.finish(true);
        return -1;
    }
    const int rc = ecatio::guarded(-1, [&] {
        ecatio::HandleState *s = ecatio::state_of_list(list);
        if (s == nullptr) return ecatio::append_walking(list, node);
        if (!s->index.in_step()) s->index.rebuild();
        s->index.append(node);
        return 0;
    });
    // With a nonzero rc the node is still unlinked, since append has no throwing step after it
    // starts linking, so freeing it leaves no dangling pointer in the list.
    if (rc != 0) std::free(node);
    scope.finish(rc != 0);
    return rc;
}

ECATIO_API int matrix_find(ecat_matrix_file *mptr, int matnum, ecat_dir_entry *entry) {
    // An absent matrix is an answer, not a failure.
    ecatio::CallScope scope;
    if (mptr == nullptr || mptr->dirlist == nullptr) {
        ecatio::note_error(ECAT_ERROR_ARGUMENT, "matrix_find: no open file");
        scope.finish(true);
        return -1;
    }
    // A handle that is not registered gives null here, which is no failure.
    const ecatio::HandleState *s = ecatio::guarded<const ecatio::HandleState *>(
        nullptr, [&] { return ecatio::state_of_handle(mptr); });
    scope.finish(false);
    // dirlist is a public field, so the index answers only if it was built for the list found
    // there now. Otherwise the list is walked, and the index is left for insert_mdir to rebuild.
    if (s != nullptr && s->index.list() == mptr->dirlist && s->index.in_step()) {
        const ecat_dir_node *n = s->index.find(matnum);
        if (n == nullptr) return -1;
        ecatio::copy_entry(*n, entry);
        return 0;
    }
    // Taking the first match gives the same answer as the index when a number occurs twice.
    for (ecat_dir_node *n = mptr->dirlist->first; n != nullptr; n = n->next) {
        if (n->matnum != matnum) continue;
        ecatio::copy_entry(*n, entry);
        return 0;
    }
    return -1;
}

}  // extern "C"
