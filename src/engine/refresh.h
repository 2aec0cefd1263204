#pragma once

// What every refresh shares: the UBI refusal and the last line.

#include "common/command_status.h"
#include "mtd/mtd.h"

enum class [[nodiscard]] UbiCheck{
    ubi,      // the first good block begins with UBI's erase-counter header ("UBI#")
    not_ubi,  // it begins with anything else, or the partition has no good block
    unknown,  // no memory for the page, or it could not be read
};

// Whether the partition holds UBI, from its first good block. UBI moves the
// data of blocks whose reads needed corrections by itself, so nothing else
// may rewrite them.
UbiCheck holds_ubi(MtdDevice& dev);

// For every refresh: true after "<device> holds UBI, which scrubs itself:
// refusing" when the partition holds UBI. A partition whose first good page
// can't be told is not refused: the refresh's own reads then say what fails.
bool refuse_ubi(MtdDevice& dev);

// The last line of a refresh: "Refresh success" when it was done and every
// bad-block query answered, else "Refresh failed".
CommandStatus finish_refresh(MtdDevice& dev, bool done);
