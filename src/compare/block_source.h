#pragma once

#include <cstdint>

// Where the pages of a write, or of a comparison with the flash, come from,
// one erase block's worth at a time.
class BlockSource {
   public:
    enum class [[nodiscard]] Next{
        block,   // `pages` pages were filled
        end,     // the input is used up
        failed,  // the input failed (reported)
    };
    // Fills `data` (erasesize bytes, 0xFF already) and, for a source with OOB,
    // `oob` (the OOB bytes of a block's pages, 0xFF already) with the pages for
    // the next block.
    virtual Next next(uint8_t* data, uint8_t* oob, uint32_t* pages) = 0;
    // Told by program_blocks when it retired a block on the way (the retire
    // answered Retire::retired): the block being placed, and every one after
    // it, moves on by a block.
    virtual void block_retired() {}

   protected:
    ~BlockSource() = default;
};
