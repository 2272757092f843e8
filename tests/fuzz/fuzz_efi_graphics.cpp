// fill_screen_record over arbitrary graphics outputs and a video=efifb:
// request: the request's text, then up to three GOP instances (each on the
// console-out device or not, with its mode list, current mode, a MaxMode that
// may differ from the list, query statuses, a frame buffer anywhere, and now
// and then a null interface, mode record or mode information), up to two UGA
// Draw instances (with or without PCI I/O on their handle), the keyboard's
// answers for the mode list, one failing firmware call, and a firmware that
// lies: a GOP instance that comes or goes right before one of the
// LocateHandle calls, so that a size probe and its read answer for
// different handles; a HandleProtocol or QueryMode that answers success
// and hands out nothing; LocateHandle reads that claim more bytes than they
// wrote.
//
// Checks: every pool block (handle buffers, mode information) is given back
// and every event closed; no mode is queried or set at or past MaxMode; the
// record is all zero, or describes the current mode of a usable GOP
// instance, or the resolution of a UGA instance.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi/graphics.h"
#include "efi/options.h"
#include "tests/fuzz/fuzz_firmware.h"

namespace {

using stub::u16;
using stub::u32;
using stub::u64;

efi::pixel_bitmask masks(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return {0xff0000, 0xff00, 0xff, 0xff000000};
        case 1: return {0xf800, 0x07e0, 0x001f, 0};
        case 2: return {};
        default:
            return {fdp.ConsumeIntegral<u32>(), fdp.ConsumeIntegral<u32>(), fdp.ConsumeIntegral<u32>(),
                    fdp.ConsumeIntegral<u32>()};
    }
}

u32 dimension(FuzzedDataProvider& fdp) {
    return one_in(fdp, 8) ? fdp.ConsumeIntegral<u32>() : fdp.ConsumeIntegralInRange<u32>(0, 4096);
}

bool usable(u32 format) { return format <= efi::pixel_bit_mask; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    fake::firmware_state& fw = fuzz_firmware::fresh_firmware();

    stub::graphics_request = {};
    const std::string option = fdp.ConsumeRandomLengthString(80);
    stub::parse_efifb_option(option.c_str());

    u32 most_modes = 0;
    std::vector<void*> interfaces;  // each GOP handle's interface
    const int gops = fdp.ConsumeIntegralInRange<int>(0, 3);
    for (int g = 0; g < gops; ++g) {
        std::vector<fake::gop_mode> modes(fdp.ConsumeIntegralInRange<size_t>(1, 8));
        for (fake::gop_mode& m : modes) {
            const u32 width = dimension(fdp), height = dimension(fdp);
            const u32 format = fdp.ConsumeIntegralInRange<u32>(0, 4);
            const efi::pixel_bitmask mask = masks(fdp);
            m.info = fake::gop_info(width, height, format, mask, fdp.ConsumeBool() ? 0 : dimension(fdp));
            if (one_in(fdp, 8)) m.query_status = fuzz_firmware::failure(fdp);
        }
        const u32 current = fdp.ConsumeIntegralInRange<u32>(0, static_cast<u32>(modes.size() - 1));
        const u64 base = fdp.ConsumeBool() ? 0x80000000 : fdp.ConsumeIntegral<u64>();
        fake::gop_device& d = fw.add_gop(std::move(modes), current, base);
        if (one_in(fdp, 4)) d.mode.max_mode = fdp.ConsumeIntegralInRange<u32>(0, 10);
        if (fdp.ConsumeBool()) fw.install_protocol(d.handle, efi::console_out_device_guid, nullptr);
        const int broken = fdp.ConsumeIntegralInRange<int>(0, 15);
        const bool null_interface = broken == 13;
        switch (broken) {
            case 13: fw.install_protocol(d.handle, efi::graphics_output_protocol_guid, nullptr); break;
            case 14: d.protocol.mode = nullptr; break;
            case 15: d.mode.info = nullptr; break;
            default: break;
        }
        interfaces.push_back(null_interface ? nullptr : &d.protocol);
        most_modes = std::max(most_modes, d.mode.max_mode);
    }
    const int ugas = fdp.ConsumeIntegralInRange<int>(0, 2);
    for (int u = 0; u < ugas; ++u) {
        const u32 width = dimension(fdp), height = dimension(fdp);
        fake::uga_device& d = fw.add_uga(width, height);
        if (one_in(fdp, 4)) d.status = fuzz_firmware::failure(fdp);
        if (fdp.ConsumeBool()) fw.install_protocol(d.handle, efi::pci_io_protocol_guid, &d);
    }
    if (one_in(fdp, 8)) fw.system_table()->con_in = nullptr;
    fw.signalled_event = fdp.ConsumeIntegralInRange<u32>(0, 2);
    fuzz_firmware::inject_failure(fdp, fw,
                                  {"LocateHandle", "AllocatePool", "HandleProtocol", "GOP.QueryMode", "GOP.SetMode",
                                   "CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "GetMode"});
    // A GOP instance that comes (it is not there at first) or goes right
    // before the nth LocateHandle.
    if (gops && one_in(fdp, 8)) {
        const size_t which = fdp.ConsumeIntegralInRange<size_t>(0, fw.gop_devices.size() - 1);
        const bool comes = fdp.ConsumeBool();
        fuzz_firmware::protocol_comes_or_goes(fw, fw.gop_devices[which]->handle, efi::graphics_output_protocol_guid,
                                              interfaces[which], comes, fdp.ConsumeIntegralInRange<unsigned>(1, 4));
    }
    fuzz_firmware::inject_empty_success(fdp, fw, {"HandleProtocol", "GOP.QueryMode"});
    fuzz_firmware::inject_size_excess(fdp, fw, {"LocateHandle"});

    records::boot_param_page page;
    std::memset(&page, 0x5a, sizeof(page));
    stub::fill_screen_record(&page);

    CHECK(fw.outstanding_pools.empty());
    CHECK(fw.open_events.empty());
    for (const fake::firmware_call& c : fw.calls)
        if (c.name == "GOP.QueryMode" || c.name == "GOP.SetMode") CHECK(c.args[0] < most_modes);

    const records::screen_record& s = page.screen;
    if (s.display_type == 0) {
        static const records::screen_record zero{};
        CHECK(std::memcmp(&s, &zero, sizeof(s)) == 0);
    } else if (s.fb_flags & 1) {
        bool described = false;
        for (const auto& d : fw.gop_devices) {
            const efi::graphics_output_mode_information* info = d->mode.info;
            if (!info || !usable(d->current.pixel_format)) continue;
            described |= s.fb_width == u16(info->horizontal_resolution) &&
                         s.fb_height == u16(info->vertical_resolution) && s.fb_base == u32(d->mode.frame_buffer_base) &&
                         s.fb_base_high == u32(d->mode.frame_buffer_base >> 32);
        }
        CHECK(described);
        CHECK(s.display_type == stub::display_type_efi && s.fb_pages == 1);
        CHECK(s.fb_size == u32(s.fb_height) * u32(s.fb_line_length));
        CHECK(((s.fb_flags & 2) != 0) == (s.fb_base_high != 0));
    } else {
        bool described = false;
        for (const auto& d : fw.uga_devices)
            described |= d->status == efi::success && s.fb_width == u16(d->width) && s.fb_height == u16(d->height);
        CHECK(described);
        CHECK(s.display_type == stub::display_type_efi && s.fb_depth == 32 && s.fb_base == 0 && s.fb_size == 0);
    }
    return 0;
}
