// Stand-in of the flash device /dev/mtd0: the image file sim/mtd0, read and
// written in place at each open's own position, like the driver's
// character node. A missing image is made as an erased part (all 0xFF).
// The erase before a rewrite is the driver's matter and is not modelled.
//
// What a test sets, under sim/:
//   mtd0           the image; its size is the device's size
//   mtd0.readonly  write protection: writes are taken and dropped, as a
//                  locked part does; when the file says "error", a write
//                  fails with EROFS instead
#pragma once

#include <memory>

#include "../Device.h"

class CMtdSim {
public:
    enum { ERASED_SIZE = 0x40000 };

    static std::unique_ptr<CDeviceStandIn> Open(int flags);
    // The image lives only in its file; nothing to drop.
    static void Reset() {}
};
