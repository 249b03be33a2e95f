// The tree verifier: checks every invariant of a cbt file (layout in cbt.h) as the engine sees it,
// through the block store (cached blocks that are not yet written included) and the live header of
// the open file.
#pragma once

#include <string>

#include "engine/cbt/cbt.h"

struct CbtVerifyResult {
    bool ok;             // true when no invariant is broken
    BlockAddress block;  // the block of the first violation found (0 = the header or the file)
    std::string problem; // what is wrong there, in a few words; empty when ok
};

// Walks the file of an open handle and reports the first violation: the header and its check word
// (the in-memory header's too once it has been flushed), the file length (and a header whose
// highest block was below it at open, until the header is written again), every node (leaf marker,
// count and slot ranges, a key area that is packed in slot order with shared keys only between
// neighbours of equal offset and length, zero free bytes, slots in order under the handle's
// comparison), equal leaf depth, sibling links both ways on every level, first and last leaf, the
// separators as lower bounds of their subtrees, no empty leaf, the root and height, the free list,
// and that every block is either in the tree or free. Reads only; never changes the file, the cursor
// or the error triple, and never fails on a damaged file other than by reporting it.
CbtVerifyResult cbtverify(CbtHandle* handle);

// What the header of a tree file says about its blocks that its length does not bear out, for a file
// that cannot be opened as a tree: the highest block past the end of the file, a root, first or last
// leaf or free-list head past the highest block, or a highest block below the file's last block.
// Empty when the header agrees with the length, or cannot be read or fails its check word (the
// open's own error tells of those). Reads the 26 header bytes and the length; changes nothing.
std::string cbtheaderproblem(const char* path);
