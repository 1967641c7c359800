// The directories that read-only opens found, kept by the identity of their
// file, so that a file opened again for every volume read (thousands of
// matrices, dozens of directory blocks) is not read and checked again each
// time while it stays the same.
#pragma once

#include <cstdio>
#include <vector>

#include "ecatio.h"
#include "matrix/file_kind.h"

namespace ecatio {

// What tells one state of a file from another: its device and inode, its
// size, its change and modification times, its kind and its main header
// block. Only a file last changed well before it is looked at has a key (see
// directory_memo.cpp).
struct DirectoryKey {
    unsigned long long dev = 0, ino = 0;
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    FileKind kind = FileKind::NotEcat;
    unsigned char block1[512] = {};
};

// The key of the file open as f, whose main header block is block1; false
// when the file has none (it changed too recently, or it cannot be told).
bool directory_key(std::FILE *f, FileKind kind, const unsigned char *block1, DirectoryKey *key);

// The present entries (matnum, strtblk, endblk, matstat; next unset) a
// previous open found for key, into nodes; false when none is kept.
bool recall_directory(const DirectoryKey &key, std::vector<ecat_dir_node> *nodes);

// Keeps nodes, which an open found and checked, for key.
void keep_directory(const DirectoryKey &key, const std::vector<ecat_dir_node> &nodes);

// Forgets every kept directory: this process is writing a directory block.
void forget_directories();

}  // namespace ecatio
