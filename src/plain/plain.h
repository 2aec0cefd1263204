#pragma once

#include <cstdint>

#include "common/sha256.h"
#include "engine/engine.h"

// Programs exactly `size` bytes of the image from `input` (from its current
// position) into the erased partition from offset 0, block by block, moving
// past bad blocks and verifying each block; the last page is padded with
// 0xFF. `file` names the input in a read failure's report. With `hash`, every
// byte read from the input is fed to it.
Outcome write_plain_image(MtdDevice& dev, int input, const char* file, uint32_t size, Sha256* hash);
