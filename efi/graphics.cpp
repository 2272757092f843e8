#include "efi/graphics.h"

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/options.h"
#include "runtime/numbers.h"
#include "runtime/string_routines.h"

namespace stub {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(char c) { return c == 0 || c == ','; }

// A usable mode has a linear frame buffer in one of the three described
// formats; PixelBltOnly and unknown values have none.
bool usable_format(u32 pixel_format) { return pixel_format <= efi::pixel_bit_mask; }

// Parses one item at p. Returns the end of the item when it is valid (having
// written graphics_request), or null when it is to be skipped.
const char* parse_efifb_item(const char* p) {
    const char* end;
    if (has_prefix(p, "mode=")) {
        const u64 mode = parse_unsigned(p + 5, &end, 0);
        if (!item_ends(*end)) return nullptr;
        graphics_request.req_kind = graphics_request_mode;
        graphics_request.req_mode_or_width = u32(mode);
        return end;
    }
    if (is_decimal_digit(*p)) {
        const u64 width = parse_unsigned(p, &end, 10);
        if (end[0] != 'x' || !is_decimal_digit(end[1])) return nullptr;
        const u64 height = parse_unsigned(end + 1, &end, 10);
        s32 format = -1;
        u8 depth = 0;
        if (*end == '-') {
            ++end;
            if (has_prefix(end, "rgb")) {
                format = s32(efi::pixel_red_green_blue_reserved_8bit_per_color);
                end += 3;
            } else if (has_prefix(end, "bgr")) {
                format = s32(efi::pixel_blue_green_red_reserved_8bit_per_color);
                end += 3;
            } else if (is_decimal_digit(*end)) {
                depth = u8(parse_unsigned(end, &end, 10));
            } else {
                return nullptr;
            }
        }
        if (!item_ends(*end)) return nullptr;
        graphics_request.req_kind = graphics_request_resolution;
        graphics_request.req_mode_or_width = u32(width);
        graphics_request.req_height = u32(height);
        graphics_request.req_format = format;
        graphics_request.req_depth = depth;
        return end;
    }
    if (has_prefix(p, "auto") && item_ends(p[4])) {
        graphics_request.req_kind = graphics_request_auto;
        return p + 4;
    }
    if (has_prefix(p, "list") && item_ends(p[4])) {
        graphics_request.req_kind = graphics_request_list;
        return p + 4;
    }
    return nullptr;
}

// What a mode query tells: the fields the choice needs, copied before the
// firmware's information record is released.
struct mode_facts {
    u32 width;
    u32 height;
    u32 pixel_format;
    u8 bits_per_pixel;
};

mode_facts facts_of(const efi::graphics_output_mode_information& info) {
    return {info.horizontal_resolution, info.vertical_resolution, info.pixel_format,
            gop_bits_per_pixel(info.pixel_format, info.pixel_information)};
}

// QueryMode for one mode; the information record goes back to the pool.
// Success without a record is a failed query: there is nothing to read.
efi::status query_mode(efi::graphics_output_protocol* gop, u32 mode, mode_facts* facts) {
    efi::uintn size = 0;
    efi::graphics_output_mode_information* info = nullptr;
    const efi::status st = gop->query_mode(gop, mode, &size, &info);
    if (st != efi::success) return st;
    if (!info) return efi::not_found;
    *facts = facts_of(*info);
    firmware_systab->boot->free_pool(info);
    return efi::success;
}

bool matches_request(const mode_facts& m) {
    const graphics_request_record& r = graphics_request;
    return m.width == r.req_mode_or_width && m.height == r.req_height &&
           (r.req_format < 0 || m.pixel_format == u32(r.req_format)) &&
           (r.req_depth == 0 || m.bits_per_pixel == r.req_depth);
}

u32 choose_mode_by_number(efi::graphics_output_protocol* gop, u32 current) {
    const u32 wanted = graphics_request.req_mode_or_width;
    if (wanted == current) return current;
    if (wanted >= gop->mode->max_mode) {
        efi_log(EFI_LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts m;
    if (query_mode(gop, wanted, &m) != efi::success) {
        efi_log(EFI_LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable_format(m.pixel_format)) {
        efi_log(EFI_LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

u32 choose_mode_by_resolution(efi::graphics_output_protocol* gop, u32 current) {
    if (matches_request(facts_of(*gop->mode->info))) return current;
    const u32 max_mode = gop->mode->max_mode;
    for (u32 i = 0; i < max_mode; ++i) {
        if (i == current) continue;
        mode_facts m;
        if (query_mode(gop, i, &m) != efi::success) continue;
        if (!usable_format(m.pixel_format)) continue;
        if (matches_request(m)) return i;
    }
    efi_log(EFI_LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the most bits per pixel; on a full tie the earlier
// candidate stays, the current mode first of all.
u32 choose_mode_auto(efi::graphics_output_protocol* gop, u32 current) {
    const mode_facts now = facts_of(*gop->mode->info);
    u32 best = current;
    u32 best_area = now.width * now.height;
    u8 best_bpp = now.bits_per_pixel;
    const u32 max_mode = gop->mode->max_mode;
    for (u32 i = 0; i < max_mode; ++i) {
        if (i == current) continue;
        mode_facts m;
        if (query_mode(gop, i, &m) != efi::success) continue;
        if (!usable_format(m.pixel_format)) continue;
        const u32 area = m.width * m.height;
        if (area > best_area || (area == best_area && m.bits_per_pixel > best_bpp)) {
            best = i;
            best_area = area;
            best_bpp = m.bits_per_pixel;
        }
    }
    return best;
}

// Prints every mode that answers a query (unfiltered, whatever the log
// level) and waits for a key or ten seconds.
void list_modes(efi::graphics_output_protocol* gop, u32 current) {
    const u32 max_mode = gop->mode->max_mode;
    efi_log("Available graphics modes are 0-%u\n", max_mode - 1);
    efi_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 i = 0; i < max_mode; ++i) {
        mode_facts m;
        if (query_mode(gop, i, &m) != efi::success) continue;

        const char* name = "xxx";
        u8 depth = 0;
        switch (m.pixel_format) {
        case efi::pixel_red_green_blue_reserved_8bit_per_color: name = "rgb"; break;
        case efi::pixel_blue_green_red_reserved_8bit_per_color: name = "bgr"; break;
        case efi::pixel_bit_mask: name = ""; depth = m.bits_per_pixel; break;
        case efi::pixel_blt_only: name = "blt"; break;
        default: break;
        }
        efi_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                usable_format(m.pixel_format) ? ' ' : '-', m.width, m.height, name, depth);
    }
    efi_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    efi::input_key key;
    const efi::status st = wait_key_or_timeout(mode_list_wait_us, &key);
    if (st != efi::success && st != efi::timeout) {
        efi_log(EFI_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        firmware_systab->boot->stall(mode_list_wait_us);
    }
}

// The mode graphics_request asks for on this instance; the current mode when
// there is no request or the request cannot be met.
u32 choose_mode(efi::graphics_output_protocol* gop) {
    const u32 current = gop->mode->mode;
    switch (graphics_request.req_kind) {
    case graphics_request_mode: return choose_mode_by_number(gop, current);
    case graphics_request_resolution: return choose_mode_by_resolution(gop, current);
    case graphics_request_auto: return choose_mode_auto(gop, current);
    case graphics_request_list: list_modes(gop, current); return current;
    default: return current;
    }
}

void set_colour(records::screen_record* s, u8 red_shift, u8 green_shift, u8 blue_shift, u8 pad_shift) {
    s->red_width = s->green_width = s->blue_width = s->pad_width = 8;
    s->red_shift = red_shift;
    s->green_shift = green_shift;
    s->blue_shift = blue_shift;
    s->pad_shift = pad_shift;
}

void fill_from_gop(records::screen_record* s, const efi::graphics_output_protocol_mode* mode) {
    const efi::graphics_output_mode_information* info = mode->info;
    const u64 base = mode->frame_buffer_base;
    s->display_type = display_type_efi;
    s->fb_width = u16(info->horizontal_resolution);
    s->fb_height = u16(info->vertical_resolution);
    s->fb_base = u32(base);
    s->fb_base_high = u32(base >> 32);
    s->fb_flags |= 1;  // a frame buffer from a graphics output
    if (s->fb_base_high) s->fb_flags |= 2;  // the frame buffer lies above 4 GiB
    s->fb_pages = 1;

    if (info->pixel_format == efi::pixel_bit_mask) {
        const efi::pixel_bitmask& m = info->pixel_information;
        mask_position_size(m.red_mask, &s->red_shift, &s->red_width);
        mask_position_size(m.green_mask, &s->green_shift, &s->green_width);
        mask_position_size(m.blue_mask, &s->blue_shift, &s->blue_width);
        mask_position_size(m.reserved_mask, &s->pad_shift, &s->pad_width);
        s->fb_depth = u16(s->red_width + s->green_width + s->blue_width + s->pad_width);
        s->fb_line_length = u16(u32(s->fb_depth) * info->pixels_per_scan_line / 8);
    } else {
        if (info->pixel_format == efi::pixel_red_green_blue_reserved_8bit_per_color)
            set_colour(s, 0, 8, 16, 24);
        else
            set_colour(s, 16, 8, 0, 24);
        s->fb_depth = 32;
        s->fb_line_length = u16(4 * info->pixels_per_scan_line);
    }
    s->fb_size = u32(s->fb_height) * u32(s->fb_line_length);
}

// The firmware's handle count for a handle buffer of `bytes` bytes, of which
// `allocated` were allocated.
u32 handle_count(efi::uintn bytes, u32 allocated) {
    return (bytes < allocated ? bytes : allocated) / sizeof(efi::handle);
}

}  // namespace

bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void mask_position_size(u32 mask, u8* position, u8* size) {
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    const u32 low = u32(__builtin_ctz(mask));
    const u32 high = 31 - u32(__builtin_clz(mask));
    *position = u8(low);
    *size = u8(high - low + 1);
}

u8 gop_bits_per_pixel(u32 pixel_format, const efi::pixel_bitmask& mask) {
    if (pixel_format != efi::pixel_bit_mask) return 32;
    u8 position;
    u8 size;
    mask_position_size(mask.red_mask | mask.green_mask | mask.blue_mask | mask.reserved_mask, &position, &size);
    return size;
}

void parse_efifb_option(const char* option) {
    const char* p = option;
    while (*p) {
        const char* end = parse_efifb_item(p);
        if (!end) {
            // Skipped: up to and including the next ',' (or up to the NUL).
            end = p;
            while (*end && *end != ',') ++end;
        }
        p = *end == ',' ? end + 1 : end;
    }
}

efi::status wait_key_or_timeout(u32 microseconds, efi::input_key* key) {
    efi::simple_text_input* con_in = firmware_systab->con_in;
    if (!con_in) return efi::unsupported;
    efi::boot_services* bs = firmware_systab->boot;

    efi::event timer = nullptr;
    efi::status st = bs->create_event(efi::evt_timer, 0, nullptr, nullptr, &timer);
    if (st != efi::success) return st;

    // SetTimer counts in 100 ns units.
    st = bs->set_timer(timer, efi::timer_relative, u64(microseconds) * 10);
    if (st == efi::success) {
        efi::event events[2] = {con_in->wait_for_key, timer};
        efi::uintn index = 0;
        st = bs->wait_for_event(2, events, &index);
        if (st == efi::success) st = index != 0 ? efi::timeout : con_in->read_key_stroke(con_in, key);
    }
    bs->close_event(timer);
    return st;
}

efi::status setup_graphics_output(records::screen_record* screen, const efi::guid* protocol, u32 handle_bytes) {
    efi::boot_services* bs = firmware_systab->boot;
    void* buffer = nullptr;
    efi::status st = bs->allocate_pool(efi::loader_data, handle_bytes, &buffer);
    if (st != efi::success) return st;
    efi::handle* handles = static_cast<efi::handle*>(buffer);
    efi::uintn size = handle_bytes;
    st = bs->locate_handle(efi::by_protocol, protocol, nullptr, &size, handles);
    if (st != efi::success) {
        bs->free_pool(buffer);
        return st;
    }

    // The instance on the console-out device wins, else the first usable one.
    efi::graphics_output_protocol* chosen = nullptr;
    efi::graphics_output_protocol* first = nullptr;
    const u32 count = handle_count(size, handle_bytes);
    for (u32 i = 0; i < count; ++i) {
        void* iface = nullptr;
        if (bs->handle_protocol(handles[i], protocol, &iface) != efi::success) continue;
        efi::graphics_output_protocol* gop = static_cast<efi::graphics_output_protocol*>(iface);
        if (!gop || !gop->mode || !gop->mode->info) continue;  // no mode to describe
        if (!usable_format(gop->mode->info->pixel_format)) continue;
        void* console = nullptr;
        if (bs->handle_protocol(handles[i], &efi::console_out_device_guid, &console) == efi::success) {
            chosen = gop;
            break;
        }
        if (!first) first = gop;
    }
    if (!chosen) chosen = first;
    if (!chosen) {
        bs->free_pool(buffer);
        return efi::not_found;
    }

    const u32 mode = choose_mode(chosen);
    if (mode != chosen->mode->mode && chosen->set_mode(chosen, mode) != efi::success)
        efi_log(EFI_LOG_ERROR "ERROR: Failed to set requested mode\n");

    fill_from_gop(screen, chosen->mode);
    bs->free_pool(buffer);
    return efi::success;
}

void fill_screen_from_uga(records::screen_record* screen) {
    efi::boot_services* bs = firmware_systab->boot;
    efi::uintn size = 0;
    if (bs->locate_handle(efi::by_protocol, &efi::uga_draw_protocol_guid, nullptr, &size, nullptr) !=
        efi::buffer_too_small)
        return;
    const u32 allocated = size;
    void* buffer = nullptr;
    if (bs->allocate_pool(efi::loader_data, allocated, &buffer) != efi::success) return;
    efi::handle* handles = static_cast<efi::handle*>(buffer);
    if (bs->locate_handle(efi::by_protocol, &efi::uga_draw_protocol_guid, nullptr, &size, handles) != efi::success) {
        bs->free_pool(buffer);
        return;
    }

    // The first UGA handle that is a PCI device wins; without one, the first
    // whose GetMode works.
    u32 width = 0;
    u32 height = 0;
    bool remembered = false;
    const u32 count = handle_count(size, allocated);
    for (u32 i = 0; i < count; ++i) {
        void* iface = nullptr;
        if (bs->handle_protocol(handles[i], &efi::uga_draw_protocol_guid, &iface) != efi::success || !iface) continue;
        efi::uga_draw_protocol* uga = static_cast<efi::uga_draw_protocol*>(iface);
        void* pci = nullptr;
        bs->handle_protocol(handles[i], &efi::pci_io_protocol_guid, &pci);  // only the interface tells
        const bool is_pci = pci != nullptr;
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        if (uga->get_mode(uga, &w, &h, &depth, &refresh) != efi::success) continue;
        if (remembered && !is_pci) continue;
        width = w;
        height = h;
        if (is_pci) break;
        remembered = true;
    }

    if (width || height) {
        screen->display_type = display_type_efi;
        screen->fb_width = u16(width);
        screen->fb_height = u16(height);
        screen->fb_depth = 32;
        set_colour(screen, 16, 8, 0, 24);
    }
    bs->free_pool(buffer);
}

void fill_screen_record(records::boot_param_page* page) {
    records::screen_record* screen = &page->screen;
    memset(screen, 0, sizeof(*screen));

    efi::uintn size = 0;
    efi::status st = firmware_systab->boot->locate_handle(efi::by_protocol, &efi::graphics_output_protocol_guid,
                                                          nullptr, &size, nullptr);
    if (st == efi::buffer_too_small) st = setup_graphics_output(screen, &efi::graphics_output_protocol_guid, size);
    if (st != efi::success) fill_screen_from_uga(screen);
}

}  // namespace stub
