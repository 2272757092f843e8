// randomize_load_address: the nokaslr gate, the ranges to avoid, the memory
// options, then the slot walk, the random draw and its check.
#include "kaslr/kaslr.h"

#include "kaslr/random.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/page.h"
#include "runtime/string_routines.h"

namespace stub {

u64 slots_fetch_random() {
    // Must come before the modulo below, which would otherwise divide by zero.
    if (total_slot_count == 0) return 0;
    u32 s = boot_random_u32("Physical") % total_slot_count;
    // Treats all areas as one numbered row of slots. With counts 3 and 5 and a draw of 4, the
    // first area is passed, s becomes 1, and the result is the second area's start + 2 MiB.
    for (u32 i = 0; i < slot_area_count; ++i) {
        if (s < slot_areas[i].count) return slot_areas[i].start + (static_cast<u64>(s) << 21);
        s -= slot_areas[i].count;
    }
    console_write("slots_fetch_random() failed!?\n");
    return 0;
}

void choose_random_slot(u32* output, u32 needed_size, u32* virtual_address) {
    const u32 lowest = *output < kaslr_address_limit ? *output : kaslr_address_limit;
    // Rounds up to 2 MiB: 0x1234567 becomes 0x1400000, while an aligned address stays as it is.
    min_load_address = (lowest + static_cast<u32>(slot_alignment) - 1) & ~static_cast<u32>(slot_alignment - 1);

    if (usable_memory_limit >= static_cast<u32>(min_load_address + needed_size)) {
        if (memmap_overflow) {
            console_write("Aborted memory entries scan (more than 4 memmap= args)!\n");
        } else {
            walk_memory_map(min_load_address, needed_size);
            const u64 candidate = slots_fetch_random();
            // An empty slot list yields 0, which fails here whenever the minimum is above 0; the
            // next branch rejects 0 for a minimum of 0.
            if (candidate < min_load_address || candidate + needed_size > usable_memory_limit) {
                print_warning("Invalid physical address chosen!\n");
            } else if (static_cast<u32>(candidate) != 0) {
                *output = static_cast<u32>(candidate);
                *virtual_address = static_cast<u32>(candidate);
                return;
            }
        }
    }
    print_warning("Physical KASLR disabled: no suitable memory region!");
    *virtual_address = 0;
}

void randomize_load_address(u32 input, u32, u32* output, u32 needed_size, u32* virtual_address) {
    if (cmdline_option_present("nokaslr") > 0) {
        print_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    records::boot_param_page& page = *active_param_page;
    page.hdr.loadflags |= records::KASLR_FLAG;
    // Has to be set before the options are scanned, because they can only lower it.
    usable_memory_limit = kaslr_address_limit;

    // Runs from the payload to the end of the work area: with output at 16 MiB, init_size 32 MiB
    // and input at 20 MiB, the size is 28 MiB.
    avoid_table[avoid_image] = {input, static_cast<u32>(*output + page.hdr.init_size - input)};
    avoid_table[avoid_initrd] = {page.hdr.ramdisk_image | static_cast<u64>(page.ramdisk_image_high) << 32,
                                 page.hdr.ramdisk_size | static_cast<u64>(page.ramdisk_size_high) << 32};
    const u32 cmdline = cmdline_address();
    // The extra byte covers the terminating NUL. Without a command line the entry stays zero and
    // overlaps nothing.
    if (cmdline) avoid_table[avoid_cmdline] = {cmdline, strnlen(ptr_at<const char>(cmdline), cmdline_scan_max) + 1};
    avoid_table[avoid_page] = {addr_of(&page), sizeof(records::boot_param_page)};

    if (cmdline) scan_memory_options(cmdline);
    choose_random_slot(output, needed_size, virtual_address);
}

}  // namespace stub
