// The in-memory directory: a singly linked list in file order.
#include <cstdlib>

#include "common/c_boundary.h"
#include "matrix/handle.h"

namespace ecatio {

void free_dir_list(ecat_dir_list *list) {
    if (list == nullptr) return;
    ecat_dir_node *n = list->first;
    while (n != nullptr) {
        ecat_dir_node *next = n->next;
        std::free(n);
        n = next;
    }
    std::free(list);
}

ecat_dir_node *new_dir_node(const ecat_dir_entry &e) {
    auto *node = static_cast<ecat_dir_node *>(std::calloc(1, sizeof(ecat_dir_node)));
    if (node == nullptr) return nullptr;
    node->matnum = e.matnum;
    node->strtblk = e.strtblk;
    node->endblk = e.endblk;
    node->matstat = e.matstat;
    return node;
}

bool append_dir_node(ecat_dir_list *list, const ecat_dir_entry &e) {
    ecat_dir_node *node = new_dir_node(e);
    if (node == nullptr) return false;
    ecat_dir_node **tail = &list->first;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    ++list->nmats;
    return true;
}

}  // namespace ecatio

extern "C" {

ECATIO_API int insert_mdir(ecat_dir_entry entry, ecat_dir_list *list) {
    if (list == nullptr) return -1;
    return ecatio::append_dir_node(list, entry) ? 0 : -1;
}

ECATIO_API int matrix_find(ecat_matrix_file *mptr, int matnum, ecat_dir_entry *entry) {
    if (mptr == nullptr || mptr->dirlist == nullptr) return -1;
    for (ecat_dir_node *n = mptr->dirlist->first; n != nullptr; n = n->next) {
        if (n->matnum != matnum) continue;
        if (entry != nullptr) {
            entry->matnum = n->matnum;
            entry->strtblk = n->strtblk;
            entry->endblk = n->endblk;
            entry->matstat = n->matstat;
        }
        return 0;
    }
    return -1;
}

}  // extern "C"
