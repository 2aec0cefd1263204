#include "common/progress.h"
#include "mtd/commands.h"
#include "mtd/mtd.h"

int run_erase(const char* device_path, UniqueFd& device) {
    if (!open_device(device_path, device)) return -1;
    int failed = 0;
    progress_begin("erase", mtd_geometry.size);
    mtd_erase_range(device.get(), static_cast<int32_t>(mtd_geometry.size), &failed);
    progress_end();
    return failed ? 1 : 0;
}
