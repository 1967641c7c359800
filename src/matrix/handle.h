// What an open matrix file owns beyond the public record: the stdio buffer,
// which must outlive the stream and is released after fclose, and the state
// that keeps its directory indexed. Every handle comes from matrix_open or
// matrix_create, so matrix_close may rely on it; the other functions find
// that state through the registry (handle_state.h) and use the public fields
// alone for anything the registry does not know.
#pragma once

#include <cstddef>

#include "ecatio.h"

namespace ecatio {

// One page. Every header read follows a seek, and after a seek stdio refills
// its whole buffer: a large buffer turns each 512-byte header into that many
// bytes read and copied, for every frame EcatOpen looks at. Data
// reads and writes of a buffer's size or more go straight to the file.
constexpr std::size_t kStreamBuffer = 1 << 12;

struct HandleState;

struct OpenMatrixFile {
    ecat_matrix_file pub;  // first, so the public pointer is this record's
    char *iobuf;
    HandleState *state;
};

// Release the list and its nodes, except those inside [slab, slab + slab_nodes),
// which belong to one block that the caller releases.
void free_dir_list(ecat_dir_list *list, const ecat_dir_node *slab = nullptr, std::size_t slab_nodes = 0);
// A node holding a copy of e, not yet linked; null when memory runs out.
ecat_dir_node *new_dir_node(const ecat_dir_entry &e);

}  // namespace ecatio
