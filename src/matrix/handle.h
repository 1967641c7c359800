// What an open matrix file owns beyond the public record: the stdio buffer,
// which must outlive the stream and is released after fclose. Every handle
// comes from matrix_open or matrix_create, so matrix_close may rely on it;
// the other functions use the public fields only.
#pragma once

#include <cstddef>

#include "ecatio.h"

namespace ecatio {

// One page. Every header read follows a seek, and after a seek stdio refills
// its whole buffer: a large buffer turns each 512-byte header into that many
// bytes read and copied (1 MiB made EcatOpen cost 100 us per frame). Data
// reads and writes of a buffer's size or more go straight to the file.
constexpr std::size_t kStreamBuffer = 1 << 12;

struct OpenMatrixFile {
    ecat_matrix_file pub;  // first, so the public pointer is this record's
    char *iobuf;
};

void free_dir_list(ecat_dir_list *list);
// A node holding a copy of e, not yet linked; null when memory runs out.
ecat_dir_node *new_dir_node(const ecat_dir_entry &e);
// Append an entry at the end of the list; false when memory runs out.
bool append_dir_node(ecat_dir_list *list, const ecat_dir_entry &e);

}  // namespace ecatio
