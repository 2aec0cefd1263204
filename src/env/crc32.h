#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/ISO-HDLC (IEEE 802.3, as U-Boot's environment uses it). Pass 0 to
// start; passing a result back continues the CRC over further bytes.
uint32_t crc32(uint32_t crc, const uint8_t* bytes, size_t count);
