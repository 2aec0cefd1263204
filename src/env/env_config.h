#pragma once

// The board's own description of its environment, as libubootenv's tools
// read it: /etc/fw_env.config in the classic format, one copy a line (device,
// offset, environment size, sector size, optionally the sector count; lines
// that begin with '#' are comments). This tool keeps one copy of
// ENV_BLOCK_SIZE bytes at the start of mtd3; a board whose configuration
// places the environment otherwise on mtd3 (another size or offset, or a
// redundant pair) would have its environment destroyed by a write and
// misread by a read.
constexpr const char* ENV_CONFIG_PATH = "/etc/fw_env.config";

// What the text of a configuration says about mtd3.
enum class [[nodiscard]] EnvLayout{
    agrees,   // says nothing about mtd3, or one copy of 0x800 bytes at its offset 0
    differs,  // another layout on mtd3
};

// Judges a configuration's text (`size` bytes, not NUL-terminated).
EnvLayout judge_env_config(const char* text, unsigned long size);

// True when the board's configuration agrees, when there is none, and when
// it can't be read (said so on standard error, then ignored). False after
// "/etc/fw_env.config describes another environment layout for mtd3".
bool env_layout_agrees();
