#pragma once

#include <cstdint>

// Where the pages of a write come from, one erase block's worth at a time.
struct BlockSource {
    // Fills `data` (erasesize bytes, 0xFF already) and, when `with_oob` is
    // set, `oob` (the OOB bytes of a block's pages, 0xFF already) with the
    // pages for the next block. Returns the number of pages filled, 0 at the
    // end of the input, -1 when the input failed (reported).
    int (*next)(void* context, uint8_t* data, uint8_t* oob);
    void* context;
    bool with_oob;
    // With `with_oob`: -1 when the OOB bytes read back (`got`) hold what was
    // written (`want`) for `pages` pages, else the index of the first page
    // that differs. Null: the OOB is not compared.
    int (*oob_differs)(void* context, const uint8_t* want, const uint8_t* got, uint32_t pages);
    // Each block is erased just before it is programmed, rather than the
    // caller erasing the partition first.
    bool erase_first;
};

// Programs the source's pages from offset 0 into the partition's good blocks,
// erased (by the caller, or here with `erase_first`), block after block: a page that falls into a bad block goes
// to the first page of the next good block ("0x<asked> is a bad block. Jump to
// 0x<new>."), and every later page follows. Each block is read back and
// compared as soon as it is programmed. A block that fails to program is
// retired (as is one that fails to erase here) and its pages are written again, from its first page, into the next
// good block. Returns 0 when every page is on flash and matched; -1 when the
// input failed, the partition ran out of good blocks, a block could not be
// retired, the run was interrupted, or a block read back differently
// ("verify failed at 0x<page>").
// `end`, when given, receives the offset just past the last block used.
int program_blocks(int fd, const BlockSource& source, uint32_t* end = nullptr);
