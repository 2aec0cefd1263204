#pragma once

// How a job over the flash ended.
enum class [[nodiscard]] Outcome {
    done,
    failed,  // reported where it was seen
};
