// Writes the seed corpus of every fuzz target: a few inputs of real shapes
// for each, in the target's own input format (see the comment at the top of
// each target). Run it after changing a target's input format:
//   build/tests/fuzz/make_fuzz_seeds tests/fuzz/corpus
// It writes DIR/TARGET/seed-NAME files and leaves other files alone (the
// reproducers of findings live beside them).
#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "records/uefi.h"
#include "imagebuilder/payload.h"
#include "records/boot_params.h"
#include "tests/support/synthetic_kernel.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string corpus;

// DIR/TARGET/seed-NAME, or DIR/TARGET/finding-NAME for the reproducer of a
// fault the target found (and the stub no longer has).
void write_seed(const std::string& target, const std::string& name, const bytes& data) {
    const std::string dir = corpus + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + (name.rfind("finding-", 0) == 0 ? "/" : "/seed-") + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void write_text_seed(const std::string& target, const std::string& name, const std::string& text) {
    write_seed(target, name, bytes(text.begin(), text.end()));
}

// An input as FuzzedDataProvider takes it apart: byte runs from the front,
// integers from the back (the first one taken is the input's last bytes).
// Each call mirrors one call of the target, in the target's order.
class fdp_writer {
public:
    template <typename T>
    void range(T value, T lo, T hi) {
        using U = std::make_unsigned_t<T>;
        const uint64_t span = uint64_t(U(hi) - U(lo));
        const uint64_t r = uint64_t(U(value) - U(lo));
        bytes chunk;
        for (unsigned offset = 0; offset < 8 * sizeof(T) && (span >> offset) > 0; offset += 8)
            chunk.push_back(uint8_t(r >> offset));
        back_.push_back(chunk);
    }
    template <typename T>
    void integral(T value) {
        range<T>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    void boolean(bool b) { integral<uint8_t>(b); }
    void one_in(int n, bool b) { range<int>(b ? n : 1, 1, n); }
    void front(const bytes& b) { front_.insert(front_.end(), b.begin(), b.end()); }
    void front(const std::string& s) { front_.insert(front_.end(), s.begin(), s.end()); }
    // ConsumeRandomLengthString: a backslash doubled, then backslash and
    // another byte ends the string.
    void random_string(const std::string& s) {
        for (char c : s) {
            front_.push_back(uint8_t(c));
            if (c == '\\') front_.push_back('\\');
        }
        front_.push_back('\\');
        front_.push_back(' ');
    }
    bytes finish() const {
        bytes out = front_;
        for (auto it = back_.rbegin(); it != back_.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
        return out;
    }

private:
    bytes front_;
    std::vector<bytes> back_;
};

template <typename T>
void put(bytes& b, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    b.insert(b.end(), p, p + sizeof(T));
}

bytes utf16(const std::u16string& s) {
    bytes out;
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

// ---- decompressor ----

void unpack_kernel_seeds() {
    struct shape {
        const char* name;
        test_support::synthetic_kernel kernel;
    };
    std::vector<shape> shapes;
    shapes.push_back({"code", test_support::sample_kernel(0x1800, false, 1)});
    shapes.push_back({"incompressible", test_support::sample_kernel(0x800, true, 2)});
    auto bare = test_support::sample_kernel(0x400, false, 3);
    bare.text_pointers.clear();
    bare.data_pointers.clear();
    bare.with_note = false;
    shapes.push_back({"no-relocations", bare});
    auto big_bss = test_support::sample_kernel(0x1000, false, 4);
    big_bss.bss_size = 0x40000;
    big_bss.entry_offset = 0x10;
    shapes.push_back({"large-bss", big_bss});
    for (const shape& s : shapes) {
        const imagebuilder::elf_file f(test_support::make_kernel_elf(s.kernel), "kernel");
        const auto layout = imagebuilder::analyse_kernel(f);
        const auto content = imagebuilder::decompressed_content(f, layout);
        fdp_writer w;
        w.integral<uint32_t>(uint32_t(content.size()));
        w.integral<uint32_t>(layout.reloc_limit);
        w.integral<uint32_t>(layout.kernel_total_size);
        w.integral<uint8_t>(0xcc);
        w.front(imagebuilder::gzip_member(content));
        write_seed("decompressor_unpack_kernel", s.name, w.finish());
    }
}

records::boot_param_page loader_page() {
    records::boot_param_page p{};
    p.screen.text_cols = 80;
    p.screen.text_rows = 25;
    p.screen.video_mode = 3;
    p.screen.cursor_y = 3;
    p.hdr.setup_sects = 0x1e;
    p.hdr.boot_flag = 0xaa55;
    p.hdr.header_magic = records::header_magic_hdrs;
    p.hdr.version = 0x020f;
    p.hdr.type_of_loader = 0xff;
    p.hdr.loadflags = records::LOADED_HIGH | records::KASLR_FLAG;
    p.hdr.code32_start = 0x100000;
    p.hdr.cmdline_size = 0x7ff;
    p.hdr.kernel_alignment = 0x200000;
    p.hdr.relocatable_kernel = 1;
    p.hdr.init_size = 0xd56000;
    p.e820_count = 3;
    p.e820_list[0] = {0, 0x9fc00, records::E820_RAM};
    p.e820_list[1] = {0x9fc00, 0x400, records::E820_RESERVED};
    p.e820_list[2] = {0x100000, 0x7ee0000, records::E820_RAM};
    return p;
}

void page_cleanup_seeds() {
    auto seed = [](const char* name, const records::boot_param_page& p, const std::string& cmdline) {
        bytes b;
        put(b, p);
        b.insert(b.end(), cmdline.begin(), cmdline.end());
        write_seed("decompressor_page_cleanup", name, b);
    };
    seed("clean", loader_page(), "console=ttyS0,115200 earlyprintk=serial root=/dev/sda1");

    records::boot_param_page dirty = loader_page();
    auto* raw = reinterpret_cast<uint8_t*>(&dirty);
    for (uint32_t i = sizeof(records::screen_record); i < sizeof(dirty); ++i)
        if (i < 0x1c0 || i >= 0x1f1 + 0x7b) raw[i] = uint8_t(0x5a ^ (i * 7));
    dirty.dirty_marker = 1;
    dirty.rsdp_address = 0xf5b40;
    seed("dirty", dirty, "quiet");

    records::boot_param_page efi = loader_page();
    efi.efi_loader = {records::signature_el32, 0x7fbee018, 48, 1, 0x7e000000, 48 * 40, 0, 0};
    seed("efi32", efi, "earlyprintk=ttyS1,9600");
    // systab_low modulo 8 picks the target's system table: 4 one without
    // its signature, 5 one with 0x10000000 entries, 6 one whose
    // configuration table is out of reach, 7 one that runs past 4 GiB.
    efi.efi_loader.systab_low = 0x7fbee01c;
    seed("efi32-unsigned", efi, "");
    efi.efi_loader.systab_low = 0x7fbee01d;
    seed("efi32-count-huge", efi, "");
    efi.efi_loader.loader_signature = records::signature_el64;
    efi.efi_loader.systab_low = 0x7fbee01e;
    seed("efi64-config-high", efi, "");
    efi.efi_loader.systab_low = 0x7fbee01f;
    seed("efi64-past-4g", efi, "");
    efi.efi_loader.systab_low = 0x7fbee018;
    efi.efi_loader.systab_high = 1;
    efi.dirty_marker = 1;
    seed("efi64-high", efi, "");

    records::boot_param_page mono = loader_page();
    mono.screen.video_mode = 7;
    mono.screen.cursor_y = 24;
    mono.screen.cursor_x = 70;
    seed("monochrome-last-row", mono, "console=uart8250,io,0x3f8,115200n8");
    // Ports whose registers would wrap past 0xffff.
    seed("serial-top", loader_page(), "earlyprintk=serial,0xfffd,115200 console=uart8250,io,0xffff");
}

// ---- KASLR ----

// An RSDP of the given revision with right checksums, as the target places
// a candidate: signature, 28 bytes, revision, checksum offsets.
void rsdp_candidate(fdp_writer& w, bool in_ebda, uint32_t slot, uint8_t revision) {
    w.boolean(in_ebda);
    w.range<uint32_t>(slot, 0, in_ebda ? 1024 / 16 - 1 : 0x20000 / 16 - 1);
    w.one_in(8, false);  // aligned
    w.one_in(8, false);  // the right signature
    const char oem[] = "BOCHS ";
    for (uint32_t i = 8; i < 36; ++i) w.integral<uint8_t>(i >= 9 && i < 15 ? uint8_t(oem[i - 9]) : 0);
    w.range<uint8_t>(revision, 0, 3);
    w.one_in(4, false);
    w.one_in(4, false);
}

void acpi_rsdp_seeds() {
    struct entry {
        int guid;
        uint64_t table;
    };
    // What the system table says beyond its entries: no signature, another
    // NumberOfTableEntries, a ConfigurationTable with a high half.
    struct lies {
        bool unsigned_table = false;
        int64_t count = -1;  // -1: the entries given
        uint32_t table_high = 0;
    };
    auto seed = [](const char* name, int signature, bool high, const std::vector<entry>& entries, uint16_t segment,
                   std::vector<std::pair<bool, uint32_t>> candidates, lies l = {}) {
        const bool wide = signature == 1;
        fdp_writer w;
        w.one_in(8, false);  // no rsdp_address of the loader's
        w.range<int>(signature, 0, 3);
        w.one_in(8, high);
        if (high) w.integral<uint32_t>(1);
        w.one_in(8, false);
        w.range<uint32_t>(uint32_t(entries.size()), 0, 12);
        const bool other_count = l.count >= 0 && l.count <= 1032;
        w.one_in(4, other_count);
        if (other_count) w.range<uint32_t>(uint32_t(l.count), 0, 1032);
        const bool any_count = l.count > 1032;
        w.one_in(16, any_count);
        if (any_count) w.integral<uint32_t>(uint32_t(l.count));
        if (wide) w.one_in(16, false);
        for (const entry& e : entries) {
            w.range<int>(e.guid, 0, 2);
            w.integral<uint32_t>(0x49152e77);  // another vendor's GUID
            w.integral<uint32_t>(uint32_t(e.table));
            if (wide) {
                w.one_in(8, e.table >> 32);
                if (e.table >> 32) w.integral<uint32_t>(uint32_t(e.table >> 32));
            }
        }
        w.range<int>(l.table_high ? 2 : 0, 0, 15);  // the entries, above 4 GiB when table_high is given
        if (l.table_high) w.range<uint32_t>(l.table_high, 1, ~0u);
        w.one_in(8, l.unsigned_table);
        if (l.unsigned_table) {
            w.range<uint8_t>(0x20, 1, 255);
            w.range<int>(4, 0, 7);
        }
        w.range<int>(0, 0, 15);  // the system table in its own block
        w.boolean(false);
        w.integral<uint16_t>(segment);
        w.range<int>(int(candidates.size()), 0, 6);
        for (auto [in_ebda, slot] : candidates) rsdp_candidate(w, in_ebda, slot, in_ebda ? 2 : 0);
        write_seed("kaslr_acpi_rsdp", name, w.finish());
    };
    // BIOS boots: an RSDP in the BIOS area, one in the EBDA.
    seed("bios-area", 2, false, {}, 0x9fc0, {{false, (0xf5b40 - 0xe0000) / 16}});
    seed("ebda", 2, false, {}, 0x9fc0, {{true, 0x10}, {false, 0x100}});
    // UEFI loaders: the ACPI tables among others, one above 4 GiB.
    seed("efi32", 0, false, {{2, 0x7fbfa000}, {1, 0x7fb7e014}, {0, 0x7fb7e000}}, 0, {});
    seed("efi64-above-4g", 1, false, {{2, 0x100000000ull | 0x1000}, {0, 0x7fb7e000}}, 0, {{false, 0}});
    seed("efi-high-half", 1, true, {{0, 0x7fb7e000}}, 0x9fc0, {{false, 0x1fff}});
    // System tables that cannot be used: the BIOS scan finds the RSDP.
    const std::vector<entry> acpi = {{2, 0x7fbfa000}, {0, 0x7fb7e000}};
    seed("efi-unsigned", 0, false, acpi, 0, {{false, 0x1f5b}}, {.unsigned_table = true});
    seed("efi-count-huge", 0, false, acpi, 0, {{false, 0x1f5b}}, {.count = 0x10000000});
    seed("efi64-table-high", 1, false, acpi, 0, {{false, 0x1f5b}}, {.table_high = 1});
}

void kaslr_slots_seeds() {
    // The target's address() and length(): a multiple of 1 MiB up to a
    // bound (kind 0) or any 32-bit value (kind 2).
    auto value = [](fdp_writer& w, uint64_t v, uint64_t most_mib) {
        const bool mib = v % 0x100000 == 0 && v / 0x100000 <= most_mib;
        w.range<int>(mib ? 0 : 2, 0, 3);
        if (mib)
            w.range<uint64_t>(v / 0x100000, 0, most_mib);
        else
            w.integral<uint32_t>(uint32_t(v));
    };
    auto address = [&](fdp_writer& w, uint64_t a) { value(w, a, 1024); };
    auto length = [&](fdp_writer& w, uint64_t l) { value(w, l, 256); };
    struct region {
        uint64_t start, size;
        uint32_t type;
    };
    // A loader's setup_data node: its length, the node it links to (-1:
    // none), the high half of that link, and whether the link's low half
    // then names the target's trap instead.
    struct chain_node {
        uint32_t len;
        int next;
        uint32_t next_high;
        bool to_trap;
    };
    // The random source's processor (0 RDRAND and a time-stamp counter, 3
    // neither) and what its i8254 answers before 0xff.
    struct random_source {
        int sources = 0;
        bytes pit;
    };
    auto seed = [&](const char* name, const std::vector<region>& e820, const std::vector<region>& avoid, bool efi,
                    const std::vector<region>& efi_map, const std::vector<chain_node>& chain = {},
                    const random_source& random = {}) {
        fdp_writer w;
        w.range<int>(int(chain.size()), 0, 12);
        for (const chain_node& n : chain) {
            w.boolean(false);
            w.integral<uint32_t>(records::SETUP_PCI);
            w.boolean(true);
            w.range<uint32_t>(n.len, 0, 40);
            w.range<int>(n.next, -1, int(chain.size()) - 1);
            w.boolean(n.next_high == 0);
            if (n.next_high) {
                w.integral<uint32_t>(n.next_high);
                w.one_in(4, n.to_trap);
            }
        }
        for (size_t i = 0; i < chain.size(); ++i) {
            w.boolean(false);
            w.integral<uint32_t>(0);  // no indirect target
            address(w, 0);
            length(w, 0);
        }
        if (!chain.empty()) {
            w.boolean(true);  // the page names the chain, the head's high half 0
            w.integral<uint32_t>(0);
        }
        for (unsigned i = 0; i < 8; ++i) {
            const bool set = i < avoid.size();
            w.boolean(set);
            if (set) {
                address(w, avoid[i].start);
                length(w, avoid[i].size);
            }
        }
        w.range<int>(1, 0, 31);  // no memmap= overflow
        w.boolean(true);         // the 512 MiB limit
        w.boolean(true);         // output at 16 MiB
        w.boolean(true);         // the sample image's needed size
        w.boolean(efi);
        if (efi) {
            w.boolean(false);  // "EL32"
            w.range<int>(1, 0, 15);
            w.boolean(true);  // stride 48
            w.range<uint32_t>(uint32_t(efi_map.size()), 0, 40);
            w.range<uint32_t>(0, 0, 47);
            for (const region& d : efi_map) {
                const bool conventional = d.type == efi::conventional_memory;
                w.boolean(conventional);
                if (!conventional) w.range<uint32_t>(d.type, 0, 15);
                address(w, d.start);
                length(w, d.size);
                w.range<int>(1, 0, 31);
                w.range<int>(1, 0, 7);
            }
        }
        w.range<uint32_t>(uint32_t(e820.size()), 0, 255);
        for (const region& r : e820) {
            const bool ram = r.type == records::E820_RAM;
            w.boolean(ram);
            if (!ram) w.range<uint32_t>(r.type, 0, 8);
            address(w, r.start);
            length(w, r.size);
        }
        w.integral<uint32_t>(0x9e3779b9);
        w.integral<uint64_t>(0x123456789abcull);
        w.range<int>(random.sources, 0, 3);
        w.range<uint32_t>(uint32_t(random.pit.size()), 0, 12);
        w.front(random.pit);
        write_seed("kaslr_slots", name, w.finish());
    };
    const uint32_t MiB = 0x100000;
    seed("qemu-e820", {{0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2}, {MiB, 511 * MiB, 1}},
         {{16 * MiB, 14 * MiB, 0}, {100 * MiB, 8 * MiB, 0}}, false, {});
    seed("holes", {{MiB, 63 * MiB, 1}, {64 * MiB, MiB, 2}, {65 * MiB, 191 * MiB, 1}, {256 * MiB, 768 * MiB, 1}},
         {{20 * MiB, 2 * MiB, 0}}, false, {});
    seed("efi-map", {}, {}, true,
         {{0, 0xa0000, efi::conventional_memory}, {MiB, 15 * MiB, efi::boot_services_data},
          {16 * MiB, 240 * MiB, efi::conventional_memory}, {256 * MiB, MiB, efi::runtime_services_data},
          {257 * MiB, 255 * MiB, efi::conventional_memory}});
    // A chain of three whose second link lies above 4 GiB, its low half
    // naming the trap; no time-stamp counter, no RDRAND and no timer.
    const std::vector<region> qemu = {{0, 0x9fc00, 1}, {MiB, 511 * MiB, 1}};
    seed("chain-link-above-4g", qemu, {}, false, {}, {{16, 1, 0, false}, {8, 2, 1, true}, {0, -1, 0, false}});
    seed("i8254-no-timer", qemu, {}, false, {}, {}, {3, {}});
    seed("i8254-null-count", qemu, {}, false, {}, {}, {3, {0x40, 0x11, 0x22, 0x00, 0x34, 0x12}});
}

void kaslr_memmap_seeds() {
    // Bytes 0x01-0x07 stand for "memmap=", "efi_fake_mem=", "mem=",
    // "nokaslr", "exactmap", ":0x40000" and " -- ".
    write_text_seed("kaslr_memmap", "memmap", "\x02" "\x01" "64M$0x2000000 \x01" "1G!4G \x03" "512M");
    write_text_seed("kaslr_memmap", "fake-mem", "\x01" "\x02" "2G@4G\x06 \x02" "1M@16M\x06");
    write_text_seed("kaslr_memmap", "exactmap", "\x04" "\x01" "\x05 \x01" "640K@0 \x01" "255M@1M \x07\x04");
    write_text_seed("kaslr_memmap", "many", "\x08" "\x01" "1M#16M,\x01" "1M$32M \x01" "4M%8M-1+2 \x01" "1M@64M \x01" "2M!1G");
    // A mem= that names no size before a reservation, and regions at 0.
    write_text_seed("kaslr_memmap", "mem-before-memmap", " \x03" "xyz \x03" "0 \x01" "4M$32M");
    write_text_seed("kaslr_memmap", "regions-at-0", " \x01" "128M$0,64M!0 \x02" "16M@0\x06");
    // An item without a leading number ("memmap=1M$32M" inside the value)
    // ended the value, so the reservations after it were never stored.
    write_text_seed("kaslr_memmap", "finding-item-without-number",
                    "\x08" "\x01" "1M#16M,\x01" "1M$32M,\x01" "1M$32M \x03" "map1M@68M \x01" "2M!1G");
}

// ---- runtime ----

void runtime_seeds() {
    auto lookup = [](const char* name, uint8_t size, const std::string& word, bool window, const std::string& line) {
        std::string in;
        in.push_back(char(size));
        in.push_back(char(word.size() | (window ? 0xc0 : 0)));
        in += word + line;
        write_text_seed("runtime_cmdline_lookup", name, in);
    };
    lookup("console", 36, "console", false, "root=/dev/sda1 console=ttyS1,9600n8 earlyprintk=serial,ttyS0,115200");
    lookup("earlyprintk-window", 20, "earlyprintk", true, "quiet earlyprintk=uart8250,io,0x3f8,115200 nokaslr");
    lookup("bare-word", 8, "nokaslr", false, "nokaslrx nokaslr=1 \"nokaslr\" nokaslr");
    lookup("mmio", 60, "console", false, "console=uart,mmio32,0xfe215040,115200n8 console=tty0");
    // Ports at the top of the I/O space: 0xfff8 is the last whose eight
    // registers fit.
    lookup("port-top", 36, "earlyprintk", false, "earlyprintk=serial,0xfffd,115200 console=uart8250,io,0xfff8");
    lookup("port-wrap", 36, "console", false, "earlyprintk=vga console=uart,io,0xffff,9600");

    write_text_seed("runtime_cmdline_tokens", "quoted", "root=/dev/sda1 \"acpi_osi=Orvex test\" quiet");
    write_text_seed("runtime_cmdline_tokens", "lists", "efi=nochunk,debug video=efifb:1024x768,list initrd=a,b -- x");
    write_text_seed("runtime_cmdline_tokens", "odd", "  \"unterminated=va lue\t=\"\"x= y== \"\"");

    // The first byte picks the base (bits 0-2) and the capacity.
    write_text_seed("runtime_numbers", "hex", std::string("\x00", 1) + "0x1000");
    write_text_seed("runtime_numbers", "suffix", std::string("\x03", 1) + "64M");
    write_text_seed("runtime_numbers", "negative", std::string("\x4b", 1) + "-12");
    write_text_seed("runtime_numbers", "octal", std::string("\x02", 1) + "0777");
    write_text_seed("runtime_numbers", "overflow", std::string("\x53", 1) + "18446744073709551616");
}

// ---- EFI stub: options and the formatter ----

void efi_option_seeds() {
    // A size byte, the format up to its NUL, then each slot's bytes: u32
    // for numbers, a control byte (length % 40) and the bytes for strings.
    auto format = [](const char* name, uint8_t size, const std::string& fmt, const bytes& args) {
        bytes in{size};
        in.insert(in.end(), fmt.begin(), fmt.end());
        in.push_back(0);
        in.insert(in.end(), args.begin(), args.end());
        write_seed("efi_format", name, in);
    };
    bytes args;
    put<uint32_t>(args, 0x80000005);
    format("status", 40, "ERROR: Failed to load initrd: 0x%lx\n", args);
    bytes range_args;
    put<uint32_t>(range_args, 0x1000000);
    put<uint32_t>(range_args, 0x1001000);
    put<uint32_t>(range_args, 0x80000007);
    format("range", 30, "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", range_args);
    bytes mode_args;
    for (uint32_t v : {3u, uint32_t('*'), uint32_t(' '), 1024u, 768u}) put<uint32_t>(mode_args, v);
    mode_args.push_back(3);
    mode_args.insert(mode_args.end(), {'r', 'g', 'b'});
    put<uint32_t>(mode_args, 0);
    format("mode-line", 47, "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode_args);
    bytes wide_args{5, 0x02, 'S', 0x02, 'M', 0x00, 0xe9, 0xdb, 0x3d, 0xdc, 0x02};
    format("utf16", 12, "%ls|%-6.3s|", wide_args);

    // A mode byte, then the LoadOptions bytes.
    bytes text = utf16(u"root=/dev/sda1 initrd=\\initrd.img quiet");
    text.insert(text.begin(), 0);
    write_seed("efi_loadoptions", "text", text);
    bytes option{0};
    put<uint32_t>(option, 1);   // Attributes: LOAD_OPTION_ACTIVE
    put<uint16_t>(option, 4);   // FilePathListLength
    const bytes description = utf16(u"Orvex");
    option.insert(option.end(), description.begin(), description.end());
    option.insert(option.end(), {0, 0, 0x7f, 0xff, 4, 0});
    const bytes data = utf16(u"console=ttyS0");
    option.insert(option.end(), data.begin(), data.end());
    write_seed("efi_loadoptions", "load-option", option);
    bytes odd = utf16(u"nokaslr \xd800 efi=debug");
    odd.insert(odd.begin(), 1);
    write_seed("efi_loadoptions", "misaligned-surrogate", odd);

    // A byte (0xff: the pool fails), then the line.
    write_text_seed("efi_stub_options", "common", std::string("\x00", 1) + "quiet efi=nochunk,debug video=efifb:1024x768 nokaslr");
    write_text_seed("efi_stub_options", "dma", std::string("\x00", 1) + "efi=disable_early_pci_dma,no_disable_early_pci_dma noinitrd -- quiet");
    write_text_seed("efi_stub_options", "quoted", std::string("\x00", 1) + "\"efi=novamap\" video=efifb:list video=vesa debug");
    write_text_seed("efi_stub_options", "kaslr-blocking",
                    std::string("\x00", 1) + "highmem=64M mem=256M xmemmap=1 hugepages=2 memmap=4M$32M");

    // Four bytes of the earlier request, then the items.
    write_text_seed("efi_efifb_option", "resolution", std::string("\x00\x00\x00\x00", 4) + "1024x768-rgb");
    write_text_seed("efi_efifb_option", "list", std::string("\x02\x04\x03\xff", 4) + "800x600,list,bogus");
    write_text_seed("efi_efifb_option", "mode", std::string("\x01\x00\x00\x00", 4) + "mode=0x3,1920x1080-24,auto");

    // A mode byte (bit 4: text), a failure byte, then the LoadOptions; in
    // text, byte 1 stands for "initrd=".
    write_text_seed("efi_option_files", "two-files", std::string("\x10\x00", 2) + "\x01\\boot\\initrd.img \x01" "extra.cpio quiet");
    write_text_seed("efi_option_files", "nochunk-short-reads", std::string("\x16\x00", 2) + "root=/dev/vda \x01" "a\\b\\c.img");
    write_text_seed("efi_option_files", "failure", std::string("\x18\x23", 2) + "\x01" "initrd-1 \x01" "initrd-2 \x01" "initrd-3");
    // The sixth call, the first Read, claims more bytes than it was asked
    // for; the third, the first Open, answers success without a handle.
    write_text_seed("efi_option_files", "read-claims-more", std::string("\x10\xc6", 2) + "\x01" "a.img \x01" "b.img");
    write_text_seed("efi_option_files", "opened-without-handle", std::string("\x10\x43", 2) + "\x01" "a.img");
}

// ---- EFI stub: firmware answers ----

void inject_none(fdp_writer& w, size_t names) { w.range<size_t>(0, 0, names); }

void status_success(fdp_writer& w) { w.boolean(false); }

// The lies of fuzz_firmware.h, each told or not.
void no_empty_success(fdp_writer& w) { w.one_in(8, false); }
void empty_success(fdp_writer& w, size_t pick, size_t names, unsigned nth) {
    w.one_in(8, true);
    w.range<size_t>(pick, 0, names);
    w.range<unsigned>(nth, 1, 3);
}
// A memory map's descriptor size and length (fuzz_firmware.h).
void descriptor_size(fdp_writer& w, uint32_t stride) {
    w.range<int>(stride == 48 ? 0 : stride == 40 ? 6 : 7, 0, 7);
    if (stride != 48 && stride != 40) w.range<uint32_t>(stride, 0, 80);
}
void map_length(fdp_writer& w, size_t n) {
    w.one_in(4, n >= 100);
    if (n >= 100)
        w.range<size_t>(n, 100, 300);
    else
        w.range<size_t>(n, 0, 40);
}

// `bytes` more than written (0: no lie), past any buffer when above 64.
void size_excess(fdp_writer& w, size_t name, size_t names, uint32_t bytes) {
    w.one_in(8, bytes != 0);
    if (!bytes) return;
    w.range<size_t>(name, 0, names - 1);
    w.boolean(bytes <= 64);
    if (bytes <= 64)
        w.range<uint32_t>(bytes, 1, 64);
    else
        w.range<uint32_t>(bytes, 1, 0x80000000u);
}

void protect_text_seeds() {
    struct gcd {
        int step;  // 0 next, 5 gap, 6 overlap
        uint64_t pages;
        bool system;
        bool ro, xp, wb;
        uint64_t move = 1;  // pages of the gap or overlap
    };
    auto seed = [](const char* name, uint32_t slot, uint32_t code_pages, bool protocol, bool scripted,
                   uint64_t below, const std::vector<gcd>& map) {
        fdp_writer w;
        w.boolean(true);
        w.range<uint32_t>(slot, 8, 255);
        w.boolean(true);
        w.range<uint32_t>(code_pages, 0, 0x2000);
        w.one_in(4, protocol);
        w.one_in(8, false);
        for (int i = 0; i < 3; ++i) status_success(w);
        w.one_in(4, scripted);
        w.range<uint64_t>(below, 0, 4);
        w.range<size_t>(map.size(), 0, 10);
        for (const gcd& d : map) {
            w.range<int>(d.step, 0, 7);
            if (d.step == 5 || d.step == 6) w.range<uint64_t>(d.move, 1, 64);
            w.one_in(8, false);
            w.range<uint64_t>(d.pages, 0, 0x4000);
            w.boolean(d.system);
            if (!d.system) w.range<uint32_t>(efi::gcd_memory_type_reserved, 0, 4);
            w.boolean(d.ro);
            w.boolean(d.xp);
            w.boolean(d.wb);
            w.one_in(8, false);
        }
        write_seed("efi_protect_text", name, w.finish());
    };
    // The kernel at 16 MiB, 0x69f pages of code.
    seed("gcd-xp", 8, 0x69f, false, false, 0,
         {{0, 0x200, true, false, true, true}, {0, 0x400, true, false, false, true}, {0, 0x300, true, true, true, true}});
    seed("gcd-split", 12, 0x100, false, false, 2,
         {{0, 0x10, true, true, false, true}, {5, 0x20, false, true, false, false}, {6, 0x200, true, false, true, true}});
    seed("attribute-protocol", 20, 0x69f, true, false, 0, {});
    seed("gcd-scripted", 8, 0x40, false, true, 0, {{0, 0x8, true, true, true, true}, {5, 0x8, true, false, true, true}});
    // A scripted answer about memory 0x20000 bytes past the code's last page,
    // which once got SetMemorySpaceAttributes over 2^64 - 0x20000 bytes.
    seed("finding-descriptor-beyond-range", 8, 0x20, false, true, 0, {{5, 0x8, true, true, false, true, 64}});
}

void secure_boot_seeds() {
    struct var {
        bool present;
        bytes data;
        uint32_t attributes;
    };
    auto seed = [](const char* name, std::vector<var> vars, unsigned failing, uint32_t claimed_excess = 0) {
        fdp_writer w;
        for (const var& v : vars) {
            w.one_in(4, !v.present);
            w.range<size_t>(v.data.size(), 0, 3);
            w.front(v.data);
            w.one_in(4, false);
            w.range<uint32_t>(v.attributes, 0, 7);
        }
        w.range<unsigned>(failing, 0, 3);
        w.range<size_t>(5, 0, 9);  // EFI_DEVICE_ERROR
        size_excess(w, 0, 1, claimed_excess);
        write_seed("efi_secure_boot", name, w.finish());
    };
    const uint32_t nv_bs_rt = 7, bs_rt = 6;
    seed("enabled", {{true, {1}, bs_rt}, {true, {0}, bs_rt}, {false, {}, 0}}, 0);
    seed("setup-mode", {{true, {1}, bs_rt}, {true, {1}, bs_rt}, {false, {}, 0}}, 0);
    seed("mok-insecure", {{true, {1}, bs_rt}, {true, {0}, bs_rt}, {true, {1}, bs_rt}}, 0);
    seed("mok-non-volatile", {{true, {1}, bs_rt}, {true, {0}, bs_rt}, {true, {1}, nv_bs_rt}}, 0);
    seed("disabled", {{true, {0}, bs_rt}, {true, {0}, bs_rt}, {false, {}, 0}}, 0);
    seed("unreadable", {{true, {1, 0}, bs_rt}, {true, {0}, bs_rt}, {false, {}, 0}}, 2);
    // Every read claims a byte more than it wrote: SecureBoot's was once
    // taken as on, and the state reported enabled.
    seed("finding-a-read-that-claims-more-than-its-byte", {{true, {1}, bs_rt}, {true, {0}, bs_rt}, {false, {}, 0}},
         0, 1);
}

void boot_seed_seeds() {
    auto seed = [](const char* name, bool raw_unsupported, int previous, bool no_interface = false) {
        fdp_writer w;
        w.range<int>(0, 0, 15);  // the protocol
        w.boolean(raw_unsupported);
        if (!raw_unsupported) status_success(w);
        status_success(w);
        w.range<uint32_t>(0, 0, 32);
        w.integral<uint8_t>(0x3c);
        w.boolean(previous >= 0);
        if (previous >= 0) {
            w.boolean(true);
            w.range<uint32_t>(uint32_t(previous), 0, 600);
            for (int i = 0; i < (previous <= 600 ? previous : 8); ++i) w.integral<uint8_t>(uint8_t(i * 37));
        }
        inject_none(w, 3);
        if (no_interface)
            empty_success(w, 1, 1, 1);
        else
            no_empty_success(w);
        write_seed("efi_boot_seed", name, w.finish());
    };
    seed("fresh", false, -1);
    seed("carry-64", false, 64);
    seed("carry-512", false, 512);
    seed("too-long-513", false, 513);
    seed("default-algorithm", true, 32);
    seed("located-without-interface", false, 64, true);
}

// A crypto-agile event log: the Spec ID event (SHA-1 and SHA-256), then
// events with both digests.
bytes spec_id_event() {
    bytes e;
    efi::tcg_pcr_event head{};
    head.event_type = efi::tcg_ev_no_action;
    efi::tcg_efi_spec_id_event id{};
    std::memcpy(id.signature, "Spec ID Event03", 16);
    id.spec_version_major = 2;
    id.uintn_size = 1;
    id.number_of_algorithms = 2;
    head.event_size = sizeof(id) + 2 * 4 + 1;
    put(e, head);
    put(e, id);
    put<uint16_t>(e, 0x0004);
    put<uint16_t>(e, 20);
    put<uint16_t>(e, 0x000b);
    put<uint16_t>(e, 32);
    e.push_back(0);  // vendorInfoSize
    return e;
}

bytes agile_event(uint32_t pcr, uint32_t type, const std::string& data) {
    bytes e;
    put(e, efi::tcg_pcr_event2_head{pcr, type, 2});
    put<uint16_t>(e, 0x0004);
    e.insert(e.end(), 20, uint8_t(0x11 * pcr));
    put<uint16_t>(e, 0x000b);
    e.insert(e.end(), 32, uint8_t(0x22 * pcr));
    put<uint32_t>(e, uint32_t(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

bytes tcg12_event(uint32_t pcr, uint32_t type, const std::string& data) {
    bytes e;
    efi::tcg_pcr_event head{};
    head.pcr_index = pcr;
    head.event_type = type;
    std::memset(head.digest, 0x33, sizeof(head.digest));
    head.event_size = uint32_t(data.size());
    put(e, head);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

void tpm_log_seeds() {
    // The answers: format 2 (status, location, last entry), then format 1.
    struct answer {
        bool ok;
        bool located;
        int last;  // -1: none, else the offset of the last entry
    };
    auto seed = [](const char* name, const bytes& log, answer a2, answer a1, const bytes* final_events,
                   bool no_interface = false) {
        fdp_writer w;
        w.range<int>(0, 0, 15);
        w.range<size_t>(log.size(), 0, 4096);
        w.front(log);
        for (const answer& a : {a2, a1}) {
            w.boolean(!a.ok);
            if (!a.ok) w.range<size_t>(2, 0, 9);  // EFI_UNSUPPORTED
            w.one_in(8, !a.located);
            w.range<int>(a.last < 0 ? 6 : 0, 0, 7);
            if (a.last >= 0) w.range<uint32_t>(uint32_t(a.last), 0, log.empty() ? 0 : uint32_t(log.size() - 1));
            w.one_in(16, false);
        }
        w.boolean(final_events != nullptr);
        if (final_events) {
            w.range<size_t>(final_events->size(), 0, 2048);
            w.front(*final_events);
        }
        status_success(w);
        w.boolean(false);
        inject_none(w, 3);
        if (no_interface)
            empty_success(w, 1, 1, 1);
        else
            no_empty_success(w);
        write_seed("efi_tpm_log", name, w.finish());
    };
    bytes agile = spec_id_event();
    const bytes e1 = agile_event(0, 0x80000008, "POST CODE");
    const bytes e2 = agile_event(4, 0x80000003, std::string(24, 'x'));
    agile.insert(agile.end(), e1.begin(), e1.end());
    const int last = int(agile.size());
    agile.insert(agile.end(), e2.begin(), e2.end());
    bytes final_table;
    put(final_table, efi::tcg2_final_events_table{1, 2});
    const bytes f1 = agile_event(9, 6, "tagged");
    const bytes f2 = agile_event(7, 0x800000e0, "SecureBoot");
    final_table.insert(final_table.end(), f1.begin(), f1.end());
    final_table.insert(final_table.end(), f2.begin(), f2.end());
    seed("crypto-agile", agile, {true, true, last}, {true, true, 0}, &final_table);
    seed("crypto-agile-no-final", agile, {true, true, last}, {true, true, 0}, nullptr);
    seed("located-without-interface", agile, {true, true, last}, {true, true, 0}, &final_table, true);

    bytes old = tcg12_event(0, 8, "S-CRTM Version");
    const int old_last = int(old.size());
    const bytes o2 = tcg12_event(5, 0x80000006, "GPT");
    old.insert(old.end(), o2.begin(), o2.end());
    seed("tcg-1.2", old, {false, true, -1}, {true, true, old_last}, nullptr);
    seed("no-last-entry", agile, {true, true, -1}, {true, true, -1}, &final_table);

    // A first final event exactly as long as the whole copied log, and a
    // second after it: the walk ends at log_size bytes and never reads the
    // second event's header beyond them.
    bytes past_the_log;
    put(past_the_log, efi::tcg2_final_events_table{1, 2});
    const size_t head = agile_event(0, 0, "").size();
    const bytes whole = agile_event(9, 6, std::string(agile.size() - head, 'w'));
    past_the_log.insert(past_the_log.end(), whole.begin(), whole.end());
    past_the_log.insert(past_the_log.end(), f1.begin(), f1.end());
    seed("finding-final-events-past-the-log", agile, {true, true, last}, {true, true, 0}, &past_the_log);
}

void graphics_seeds() {
    struct mode {
        uint32_t width, height, format;
        int masks;  // 0 8-bit masks, 1 5:6:5, 2 none
    };
    struct gop {
        std::vector<mode> modes;
        uint32_t current;
        bool console;
    };
    // A GOP instance that comes or goes before the nth LocateHandle.
    struct change {
        size_t gop;
        bool comes;
        unsigned at;
    };
    auto seed = [](const char* name, const std::string& request, const std::vector<gop>& gops,
                   const std::vector<std::pair<uint32_t, uint32_t>>& ugas, const change* c = nullptr,
                   uint32_t handle_excess = 0) {
        fdp_writer w;
        w.random_string(request);
        w.range<int>(int(gops.size()), 0, 3);
        for (const gop& g : gops) {
            w.range<size_t>(g.modes.size(), 1, 8);
            for (const mode& m : g.modes) {
                w.one_in(8, false);
                w.range<uint32_t>(m.width, 0, 4096);
                w.one_in(8, false);
                w.range<uint32_t>(m.height, 0, 4096);
                w.range<uint32_t>(m.format, 0, 4);
                w.range<int>(m.masks, 0, 3);
                w.boolean(true);  // the stride is the width
                w.one_in(8, false);
            }
            w.range<uint32_t>(g.current, 0, uint32_t(g.modes.size() - 1));
            w.boolean(true);
            w.one_in(4, false);
            w.boolean(g.console);
            w.range<int>(0, 0, 15);
        }
        w.range<int>(int(ugas.size()), 0, 2);
        for (auto [width, height] : ugas) {
            w.one_in(8, false);
            w.range<uint32_t>(width, 0, 4096);
            w.one_in(8, false);
            w.range<uint32_t>(height, 0, 4096);
            w.one_in(4, false);
            w.boolean(true);
        }
        w.one_in(8, false);
        w.range<uint32_t>(1, 0, 2);  // the timer fires
        inject_none(w, 10);
        if (!gops.empty()) {
            w.one_in(8, c != nullptr);
            if (c) {
                w.range<size_t>(c->gop, 0, gops.size() - 1);
                w.boolean(c->comes);
                w.range<unsigned>(c->at, 1, 4);
            }
        }
        no_empty_success(w);
        size_excess(w, 0, 1, handle_excess);
        write_seed("efi_graphics", name, w.finish());
    };
    const std::vector<mode> ovmf = {{640, 480, 1, 0}, {800, 600, 1, 0}, {1024, 768, 1, 0}, {1280, 1024, 1, 0}};
    seed("auto", "auto", {{ovmf, 0, true}}, {});
    seed("resolution", "1024x768", {{ovmf, 1, true}}, {});
    seed("mode-number", "mode=3", {{ovmf, 0, false}, {{{800, 600, 2, 1}, {1024, 768, 2, 0}}, 0, false}}, {});
    seed("list", "800x600-32,list", {{ovmf, 2, true}}, {});
    seed("blt-only-then-uga", "", {{{{1024, 768, 3, 2}}, 0, true}}, {{800, 600}, {1024, 768}});
    // A second instance appears between the size probe and its read, and
    // the read claims more handle bytes than it wrote.
    const change late{1, true, 2};
    seed("instance-comes-between-probe-and-read", "auto", {{ovmf, 0, false}, {ovmf, 3, true}}, {{800, 600}}, &late,
         6);
}

void pci_seeds() {
    struct device {
        uint32_t bus, dev, fn;
        uint16_t vendor, devid;
        int cls;  // the target's class choice: 0 VGA, 1 other display, 2 bridge, 3 network
        uint16_t command;
        size_t rom;  // bytes, 0: none
    };
    // A device's PCI I/O that comes (the last device's) or goes before the
    // nth LocateHandle.
    struct change {
        bool comes;
        size_t device;
        unsigned at;
    };
    // high_link: the loader node whose link gets a high half (its low half
    // still naming the next node, or the trap after the last), -1 for none.
    auto seed = [](const char* name, size_t loader_nodes, const std::vector<device>& devices, int high_link = -1,
                   const change* c = nullptr, uint32_t handle_excess = 0) {
        fdp_writer w;
        w.range<size_t>(loader_nodes, 0, 4);
        for (size_t i = 0; i < loader_nodes; ++i) {
            w.range<uint32_t>(8, 0, 24);
            w.boolean(true);
            for (int k = 0; k < 8; ++k) w.integral<uint8_t>(uint8_t(k));
        }
        for (size_t i = 0; i < loader_nodes; ++i) {
            if (i + 1 == loader_nodes) {
                w.one_in(16, false);
                w.one_in(8, false);
            }
            w.one_in(8, int(i) == high_link);
            if (int(i) == high_link) {
                if (i + 1 < loader_nodes) w.boolean(true);
                w.range<uint32_t>(1, 1, 0xffffffff);
            }
        }
        w.one_in(8, false);
        w.range<int>(int(devices.size()), 0, 5);
        for (const device& d : devices) {
            w.range<uint32_t>(d.bus, 0, 3);
            w.range<uint32_t>(d.dev, 0, 31);
            w.range<uint32_t>(d.fn, 0, 7);
            w.integral<uint16_t>(d.vendor);
            w.integral<uint16_t>(d.devid);
            w.range<int>(d.cls, 0, 4);
            w.range<uint32_t>(0, 0, 1);
            w.integral<uint16_t>(d.command);
            w.range<int>(d.rom ? 0 : 3, 0, 5);
            if (d.rom) {
                w.range<size_t>(d.rom, 1, 2048);
                bytes rom(d.rom, 0);
                rom[0] = 0x55;
                if (d.rom > 1) rom[1] = 0xaa;
                if (d.rom > 2) rom[2] = uint8_t(d.rom / 512);
                w.front(rom);
            }
            for (int k = 0; k < 7; ++k) w.one_in(16, false);
        }
        inject_none(w, 7);
        if (!devices.empty()) {
            w.one_in(8, c != nullptr);
            if (c) {
                w.boolean(c->comes);
                if (!c->comes) w.range<size_t>(c->device, 0, devices.size() - 1);
                w.range<unsigned>(c->at, 1, 4);
            }
        }
        no_empty_success(w);
        size_excess(w, 0, 1, handle_excess);
        write_seed("efi_pci", name, w.finish());
    };
    seed("vga-nic-bridge", 1,
         {{0, 2, 0, 0x1234, 0x1111, 0, 0x0007, 512}, {1, 0, 0, 0x8086, 0x100e, 3, 0x0107, 1024},
          {0, 30, 0, 0x8086, 0x244e, 2, 0x0107, 0}});
    seed("bridges-off-bus-0", 0,
         {{2, 1, 0, 0x1b36, 0x000c, 2, 0x0004, 0}, {3, 0, 1, 0x1af4, 0x1000, 1, 0x0006, 96}});
    seed("loader-chain", 2, {{1, 3, 2, 0x10de, 0x1c82, 0, 0x0003, 2048}});
    seed("loader-chain-above-4g", 3, {{1, 3, 2, 0x10de, 0x1c82, 0, 0x0003, 2048}}, 0);
    // The NIC goes between the option ROMs' size probe and their read, and
    // every read claims a handle and a half more than it wrote.
    const std::vector<device> three = {{0, 2, 0, 0x1234, 0x1111, 0, 0x0007, 512},
                                       {1, 0, 0, 0x8086, 0x100e, 3, 0x0107, 1024},
                                       {2, 1, 0, 0x1b36, 0x000c, 2, 0x0004, 0}};
    const change nic_goes{false, 1, 2};
    seed("device-goes-between-probe-and-read", 1, three, -1, &nic_goes, 6);
    // A bridge comes between the bus-master shutdown's probe and its read.
    const change bridge_comes{true, 2, 4};
    seed("device-comes-before-the-shutdown-read", 0, three, -1, &bridge_comes);
}

void exit_boot_seeds() {
    struct region {
        bool gap;
        uint32_t type;  // index into the target's common types, or 100 + a type
        uint64_t pages;
    };
    // A change of the map before the nth call of one of the target's
    // names: 0 GetMemoryMap, 1 AllocatePool, 2 InstallConfigurationTable,
    // 3 ExitBootServices, 4 DisconnectController.
    struct change {
        size_t call;
        unsigned nth;
        uint16_t at;
        size_t removed;
        std::vector<region> added;
        uint32_t stride = 0;  // the new descriptor size, 0: the same
    };
    struct shutdown {
        bool on = false;
        std::vector<uint32_t> buses;  // one network controller on each
    };
    // stride: 48 and 40 are the target's own choices, any other value its
    // choice of 0 to 80 bytes.
    auto seed = [](const char* name, uint32_t stride, const std::vector<region>& map,
                   const std::vector<change>& changes, bool stale, const shutdown& pci = {}, uint32_t map_excess = 0) {
        fdp_writer w;
        w.range<size_t>(0, 0, 4);  // no loader nodes
        w.one_in(8, false);
        descriptor_size(w, stride);
        w.range<uint64_t>(1, 0, 16);
        map_length(w, map.size());
        auto region_bytes = [&](const region& r) {
            w.one_in(4, r.gap);
            if (r.gap) w.range<uint64_t>(16, 1, 64);
            w.one_in(32, false);
            w.one_in(4, r.type >= 100);
            if (r.type >= 100)
                w.range<uint32_t>(r.type - 100, 0, 20);
            else
                w.range<size_t>(r.type, 0, 4);
            w.one_in(16, false);
            w.range<uint64_t>(r.pages, 1, 256);
            w.one_in(8, false);
        };
        for (const region& r : map) region_bytes(r);
        w.one_in(4, !changes.empty());
        if (!changes.empty()) w.range<size_t>(changes.size(), 1, 3);
        for (const change& c : changes) {
            w.range<size_t>(c.call, 0, 4);
            w.range<unsigned>(c.nth, 1, 4);
            w.integral<uint16_t>(c.at);
            w.boolean(c.removed != 0);
            if (c.removed) w.range<size_t>(c.removed, 1, 8);
            w.range<size_t>(c.added.size(), 0, 24);
            for (const region& r : c.added) region_bytes(r);
            w.one_in(16, c.stride != 0);
            if (c.stride) w.range<uint32_t>(c.stride, 1, 80);
        }
        w.boolean(stale);
        inject_none(w, 4);
        w.one_in(4, pci.on);
        if (pci.on) {
            w.range<int>(int(pci.buses.size()), 0, 3);
            for (uint32_t bus : pci.buses) {
                w.range<uint32_t>(bus, 0, 3);
                w.range<size_t>(0, 0, 2);  // a network controller
            }
        }
        size_excess(w, 0, 2, map_excess);
        write_seed("efi_exit_boot", name, w.finish());
    };
    // Conventional, boot-services data, loader data, reserved, ACPI reclaim.
    const std::vector<region> qemu = {{false, 0, 160}, {true, 3, 96}, {false, 0, 256}, {false, 1, 200},
                                      {false, 2, 32},  {false, 0, 256}, {false, 104 + 1, 16}, {false, 4, 8},
                                      {false, 100 + 6, 32}, {true, 100 + 11, 1}, {false, 0, 256}};
    seed("qemu", 48, qemu, {}, false);
    seed("stale-key", 48, qemu, {{0, 3, uint16_t(qemu.size()), 0, {{false, 1, 4}, {false, 3, 1}}}}, true);
    // Descriptors that never merge: every third after a gap, the types
    // alternating between free memory and reserved.
    auto fragmented = [](unsigned n) {
        std::vector<region> map;
        for (unsigned i = 0; i < n; ++i) map.push_back({i % 3 == 0, i % 2 ? 0u : 3u, uint64_t(1 + i % 7)});
        return map;
    };
    seed("extension-node", 48, fragmented(140), {{0, 2, 140, 0, {{false, 3, 1}, {true, 0, 2}}}}, false);
    seed("stride-40", 40, qemu, {}, false);
    // Descriptors 41 bytes apart, once read as 4-byte aligned records.
    seed("finding-odd-descriptor-size", 41, qemu, {}, false);
    // The PCI shutdown's first disconnect gives a dozen ranges back to a map
    // of 120: the node is sized after it.
    seed("pci-shutdown-grows-the-map", 48, fragmented(120), {{4, 1, 120, 0, fragmented(12)}}, false,
         {true, {1, 2}});
    // The map changes right before the first ExitBootServices: two ranges
    // merge into one, and the key is stale.
    seed("map-changes-at-the-exit", 48, qemu, {{3, 1, 3, 2, {{false, 0, 456}}}}, false);
    seed("size-above-the-buffer", 48, qemu, {}, false, {}, 0x1000);
    // The snapshot's read answers with 40-byte descriptors in the room of
    // 129 of 48: 154 of them were once read, and the conversion after the
    // exit found them too many and halted.
    seed("finding-smaller-descriptors-at-the-read", 48, fragmented(121), {{0, 3, 121, 0, fragmented(24), 40},
                                                                         {0, 3, 145, 0, fragmented(9)}},
         false);
}

void alloc_random_seeds() {
    struct region {
        uint64_t gap;  // pages before it, 0: none
        uint32_t type;
        uint64_t pages;
        bool reliable = false, hot_plug = false;
    };
    struct bounds {
        bool kernel;  // the kernel placement's, with `size`
        uint32_t size, align_log2, min, max;
    };
    // A change before the nth call: 0 GetMemoryMap, 1 AllocatePool,
    // 2 AllocatePages; `removed` descriptors from `at`, none added.
    struct change {
        size_t call;
        unsigned nth;
        uint16_t at;
        size_t removed;
    };
    auto seed = [](const char* name, const bounds& b, uint32_t seed_value, uint64_t start_mib,
                   const std::vector<region>& map, const change* c = nullptr, uint32_t map_excess = 0) {
        fdp_writer w;
        descriptor_size(w, 48);
        w.one_in(4, !b.kernel);
        if (b.kernel) {
            w.range<uint32_t>(b.size, 1, 64 << 20);
        } else {
            w.boolean(b.size <= (1u << 24));
            if (b.size <= (1u << 24))
                w.range<uint32_t>(b.size, 0, 1u << 24);
            else
                w.integral<uint32_t>(b.size);
            w.range<uint32_t>(b.align_log2, 0, 31);
            w.integral<uint32_t>(b.min);
            w.integral<uint32_t>(b.max);
        }
        w.integral<uint32_t>(seed_value);
        w.boolean(true);  // EfiLoaderCode
        w.range<uint64_t>(start_mib, 0, 64);
        map_length(w, map.size());
        for (const region& r : map) {
            w.one_in(4, r.gap != 0);
            if (r.gap) w.range<uint64_t>(r.gap, 1, 0x4000);
            w.one_in(32, false);
            w.one_in(4, r.type != efi::conventional_memory);
            if (r.type != efi::conventional_memory) w.range<uint32_t>(r.type, 0, 15);
            w.one_in(16, false);
            w.range<uint64_t>(r.pages, 0, 0x10000);
            w.one_in(4, r.reliable);
            w.one_in(8, r.hot_plug);
            w.one_in(16, false);
        }
        w.one_in(4, c != nullptr);
        if (c) {
            w.range<size_t>(1, 1, 3);
            w.range<size_t>(c->call, 0, 2);
            w.range<unsigned>(c->nth, 1, 4);
            w.integral<uint16_t>(c->at);
            w.boolean(true);
            w.range<size_t>(c->removed, 1, 8);
            w.range<size_t>(0, 0, 24);
            w.one_in(16, false);
        }
        inject_none(w, 4);
        size_excess(w, 0, 1, map_excess);
        write_seed("efi_alloc_random", name, w.finish());
    };
    const bounds kernel{true, 14 << 20, 0, 0, 0};
    // 16 MiB to 272 MiB free: 122 slots of 2 MiB for 14 MiB.
    const std::vector<region> one_range = {{0, efi::conventional_memory, 0x10000}};
    seed("kernel-one-range", kernel, 0x80000000u, 16, one_range);
    // A map as small firmware has it: low memory, the firmware's own, free
    // memory above 16 MiB, reserved ranges between.
    const std::vector<region> typical = {{0, efi::conventional_memory, 0x9f},
                                         {0x61, efi::boot_services_code, 0x700},
                                         {0, efi::conventional_memory, 0x7000},
                                         {0, efi::boot_services_data, 0x400},
                                         {0x10, efi::conventional_memory, 0x10000},
                                         {0, efi::acpi_reclaim_memory, 0x20},
                                         {0x800, efi::reserved_memory_type, 0x100}};
    seed("kernel-typical-map", kernel, 0x3c5a9e01u, 0, typical);
    // More reliable memory wins; hot-pluggable memory never takes part.
    const std::vector<region> reliability = {{0, efi::conventional_memory, 0x8000, false, true},
                                             {0, efi::conventional_memory, 0x8000},
                                             {0x100, efi::conventional_memory, 0x2000, true}};
    seed("reliable-and-hot-plug", kernel, 0xffffffffu, 16, reliability);
    seed("small-alignment-any-bounds", {false, 1, 0, 0, 0xffffffffu}, 0, 0,
         {{0, efi::conventional_memory, 1}, {4, efi::conventional_memory, 4}});
    // The chosen range is gone when its pages are asked for.
    const change gone{2, 1, 0, 1};
    seed("map-changes-before-the-allocation", kernel, 0x12345678u, 16, one_range, &gone);
    seed("size-above-the-buffer", kernel, 0, 16, typical, nullptr, 0x1000);
}

void initrd_seeds() {
    // lie: 0 none, 1 a byte count above every buffer, 2 a LocateDevicePath
    // that answers success without a handle.
    auto seed = [](const char* name, int where, efi::status probe, uint32_t size, bool image, int lie = 0) {
        fdp_writer w;
        w.one_in(16, false);
        w.range<int>(where, 0, 7);
        if (where != 7) w.one_in(16, false);
        w.range<int>(probe == efi::buffer_too_small ? 0 : 6, 0, 7);
        if (probe != efi::buffer_too_small) status_success(w);
        w.one_in(8, false);
        w.range<uint32_t>(size, 0, 0x20000);
        status_success(w);
        w.one_in(4, false);
        w.one_in(4, false);
        w.integral<uint8_t>(0x42);
        w.one_in(4, false);  // a TPM
        w.one_in(4, false);  // no hard limit but 4 GiB
        w.one_in(4, image);
        inject_none(w, 6);
        w.one_in(16, lie == 1);
        if (lie == 1) w.integral<uint32_t>(0xfffff000u);
        if (lie == 2)
            empty_success(w, 1, 3, 1);
        else
            no_empty_success(w);
        write_seed("efi_initrd", name, w.finish());
    };
    seed("provider", 0, efi::buffer_too_small, 0x3000, false);
    seed("empty-ramdisk", 0, efi::buffer_too_small, 0, false);
    seed("probe-success", 0, efi::success, 0x1000, false);
    seed("no-provider-pe-road", 7, efi::buffer_too_small, 0x1000, true);
    seed("covering-path", 5, efi::buffer_too_small, 0x10001, false);
    seed("count-above-every-buffer", 0, efi::buffer_too_small, 0x3000, false, 1);
    // The device lookup answers success without a handle: the boot once
    // ended in "Failed to load initrd" instead of going on without one.
    seed("finding-a-device-without-a-handle", 0, efi::buffer_too_small, 0x3000, false, 2);
}

// ---- the image builder ----

// The target's seeds are kernels kept in the corpus; only the reproducers
// of its findings are written here, from a small synthetic kernel.
void imagebuilder_findings() {
    const bytes kernel = test_support::make_kernel_elf(test_support::sample_kernel(0x400, false, 5));
    Elf32_Ehdr eh;
    std::memcpy(&eh, kernel.data(), sizeof(eh));

    // A zero-filled tail in the first of two PT_LOAD segments.
    bytes tail = kernel;
    Elf32_Phdr first;
    std::memcpy(&first, tail.data() + eh.e_phoff, sizeof(first));
    first.p_memsz += 0x40;
    std::memcpy(tail.data() + eh.e_phoff, &first, sizeof(first));
    write_seed("imagebuilder_kernel", "finding-zero-filled-tail-before-the-last-segment", tail);

    // An R_386_32 against symbol 0: the first relocation of the first
    // relocation section.
    bytes no_symbol = kernel;
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, kernel.data() + eh.e_shoff + i * sizeof(sh), sizeof(sh));
        if (sh.sh_type != SHT_REL) continue;
        const uint32_t info = ELF32_R_INFO(0, R_386_32);
        std::memcpy(no_symbol.data() + sh.sh_offset + offsetof(Elf32_Rel, r_info), &info, 4);
        break;
    }
    write_seed("imagebuilder_kernel", "finding-relocation-against-symbol-0", no_symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    corpus = argv[1];
    mkdir(corpus.c_str(), 0755);
    unpack_kernel_seeds();
    page_cleanup_seeds();
    acpi_rsdp_seeds();
    kaslr_slots_seeds();
    kaslr_memmap_seeds();
    runtime_seeds();
    efi_option_seeds();
    protect_text_seeds();
    secure_boot_seeds();
    boot_seed_seeds();
    tpm_log_seeds();
    graphics_seeds();
    pci_seeds();
    exit_boot_seeds();
    alloc_random_seeds();
    initrd_seeds();
    imagebuilder_findings();
    return 0;
}
