// The state of the load-address choice: filled during the one call of
// randomize_load_address per boot, zero until then.
#include "kaslr/kaslr.h"

namespace stub {

mem_region avoid_table[avoid_table_entries];
s32 memmap_region_count;
u8 memmap_overflow;
u64 usable_memory_limit;
char* tmp_cmdline;

slot_area slot_areas[slot_areas_max];
u32 slot_area_count;
u32 total_slot_count;
u32 min_load_address;

}  // namespace stub
