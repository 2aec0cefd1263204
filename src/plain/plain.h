#pragma once

#include <cstdint>

#include "engine/engine.h"

// Programs exactly `size` bytes of the image from `input` into the erased
// partition from offset 0, block by block, moving past bad blocks and
// verifying each block; the last page is padded with 0xFF.
Outcome write_plain_image(MtdDevice& dev, int input, uint32_t size);
