// The early serial console, opened from earlyprintk= or console=.
#pragma once

#include "runtime/types.h"

namespace stub {

void serial_port_setup(u16 port, s32 baud);
void serial_console_from_options();

}  // namespace stub
