/*
 * Erases the whole device in a single range from offset 0, with progress shown around it.
 */
#include "common/interrupt.h"
#include "common/progress.h"
#include "mtd/commands.h"
#include "mtd/mtd.h"

int run_erase(const char* device_path, UniqueFd& device) {
    if (!open_device(device_path, device, MTD_WRITE)) return -1;
    progress_begin("erase", mtd_geometry.size);
    const int rc = mtd_erase_range(device.get(), 0, mtd_geometry.size);
    progress_end();
    // Checked before rc, so an interrupt gives 1 whatever rc holds.
    if (report_interrupted()) return 1;
    return rc < 0 ? 1 : 0;
}
