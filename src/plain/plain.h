#pragma once

#include <cstdint>

#include "common/command_status.h"
#include "common/file_io.h"
#include "common/result.h"
#include "common/sha256.h"
#include "compare/compare_source.h"
#include "engine/program.h"

// The input rules of a plain write, which its verification shares: a regular
// file (not "-"), no larger than the partition or its good blocks. Refused
// after the line that says why; nothing on the flash is
// touched before.
Check check_plain_image(MtdDevice& dev, const char* file, InputFile& input);

// Programs exactly `size` bytes of the image from `input` (from its current
// position) into the partition from offset 0, block by block, moving past bad
// blocks and verifying each block; the last page is padded with 0xFF. Each
// block is read first and left alone when it already holds its part of the
// image; the others are erased just before they are programmed. The good
// blocks past the image hold nothing of it: they are erased, unless they are
// already. `file` names the input in a read failure's report; with `hash`,
// every byte read from the input is fed to it. `tally` counts the blocks.
Outcome write_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                          uint32_t size, Sha256* hash, BlockTally* tally);

// write mtdx <stream> <sha256>: the image read from `name` ("-" for standard
// input, or a FIFO) as it arrives, block by block, with what
// write_plain_image does to each block, and held against `want` at its end.
// Opens the stream, then the device; the command's last line is printed here.
CommandStatus write_plain_stream(const char* device_path, const char* name,
                                 const uint8_t want[SHA256_DIGEST_SIZE]);

// Compares the partition with what write_plain_image makes of the same image, reading
// only: compare_source's `as_written`, the judgement the write's skip and
// refresh share. Every block that doesn't hold its part goes to `lines`.
Outcome verify_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                           uint32_t size, DifferLines& lines);

// The same judgement told block by block to `sink`; `block_digests` (room for
// one SHA-256 per image block) gets the digest of each image block as it was
// compared (image_block_digest).
Outcome compare_plain_image(MtdDevice& dev, ProgressLine& line, int input, const char* file,
                            uint32_t size, uint8_t* block_digests, VerdictSink& sink);

// The digest of one image block as the write programs it: its `pages` pages,
// the last one padded with 0xFF.
void image_block_digest(const uint8_t* data, uint32_t pages, const MtdGeometry& g,
                        uint8_t digest[SHA256_DIGEST_SIZE]);
