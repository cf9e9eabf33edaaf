// Build-time check, compiled but never linked: the library hands the D3XX
// library a chip-configuration block of its own size, into which
// FT_GetChipConfiguration writes a whole block of the D3XX library's size. The
// virtual instrument's stand-in, which never sees the library's declarations,
// must therefore declare a block no larger than the library's.
#include "d3xx/ftd3xx_abi.h"                        // the stand-in's declarations
#include "hw/drivers/ftdi-d3xx/d3xx_chip_config.h"  // the library's block size, alone

static_assert(sizeof(FT_60XCONFIGURATION) <= d3xx::chip_config_bytes,
              "the stand-in's chip configuration would overrun the library's block");
