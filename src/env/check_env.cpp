/*
 * Judges an environment block by recomputing its data area's CRC.
 */
#include <cstring>

#include "env/crc32.h"
#include "env/env_block.h"

EnvCrc check_env(const uint8_t* buffer) {
    uint32_t stored;
    // Copied bytewise, as `buffer` needn't be aligned for a uint32_t.
    std::memcpy(&stored, buffer, ENV_CRC_SIZE);
    return crc32(0, buffer + ENV_CRC_SIZE, ENV_DATA_SIZE) == stored ? EnvCrc::valid
                                                                    : EnvCrc::invalid;
}
