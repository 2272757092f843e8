// What the fuzz targets of the EFI stub's firmware answers share: the fake
// firmware (tests/fakes/fake_firmware.h) with the stub's pointers at it, the
// statuses a firmware answers with, failures injected where the input says,
// and the lies that real firmware tells: success that hands out nothing,
// sizes above the bytes written, and a memory map that changes between two
// reads and under the stub's own calls.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "efi/efi_globals.h"
#include "efi/firmware_console.h"
#include "efi/holdings.h"
#include "records/uefi.h"
#include "records/boot_params.h"
#include "runtime/page.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz_firmware {

// A status other than EFI_SUCCESS.
inline efi::status failure(FuzzedDataProvider& fdp) {
    static constexpr efi::status statuses[] = {
        efi::load_error, efi::invalid_parameter, efi::unsupported,  efi::buffer_too_small, efi::not_ready,
        efi::device_error, efi::out_of_resources, efi::not_found, efi::access_denied,      efi::timeout,
    };
    return statuses[fdp.ConsumeIntegralInRange<size_t>(0, std::size(statuses) - 1)];
}

// EFI_SUCCESS or, when the input says so, a failure.
inline efi::status status(FuzzedDataProvider& fdp) { return fdp.ConsumeBool() ? failure(fdp) : efi::success; }

// The most one allocation may take: a firmware answer that asks for more
// (a size read from the input) is refused, as by a machine without that
// much memory. Small, so that no input spends its time filling memory.
constexpr uint64_t allocation_limit = 1ull << 20;

// A fresh fake firmware, the stub's system-table pointer at it, every
// message printed, and the stub's record of a boot's progress as at entry
// (no exit called, nothing held).
inline fake::firmware_state& fresh_firmware() {
    fake::reset_firmware();
    fake::firmware_state& fw = fake::firmware();
    fw.allocation_limit = allocation_limit;
    stub::firmware_systab = fw.system_table();
    stub::efi_log_level = 7;
    stub::exit_boot_services_called = 0;
    stub::holdings = {};
    return fw;
}

// The one fake firmware, kept across inputs when a target needs only its
// console and variables: the record of calls, failures, lies and output
// begins anew.
inline fake::firmware_state& reused_firmware() {
    fake::firmware_state& fw = fake::firmware();
    fw.calls.clear();
    fw.occurrences.clear();
    fw.failures.clear();
    fw.size_excess.clear();
    fw.console.clear();
    stub::firmware_systab = fw.system_table();
    stub::efi_log_level = 7;
    return fw;
}

// One of `names` and an occurrence (1 to 3), or none (null).
inline const char* pick_call(FuzzedDataProvider& fdp, std::initializer_list<const char*> names, unsigned* nth) {
    const size_t pick = fdp.ConsumeIntegralInRange<size_t>(0, names.size());
    if (pick == 0) return nullptr;
    *nth = fdp.ConsumeIntegralInRange<unsigned>(1, 3);
    return names.begin()[pick - 1];
}

// Makes the nth call (1 to 3) of one of `names` fail, or none of them.
inline void inject_failure(FuzzedDataProvider& fdp, fake::firmware_state& fw,
                           std::initializer_list<const char*> names) {
    unsigned nth = 0;
    if (const char* name = pick_call(fdp, names, &nth)) fw.fail(name, nth, failure(fdp));
}

// Runs `hook` before each firmware call, after the hook set before it.
inline void also_before_call(fake::firmware_state& fw, std::function<void(const fake::firmware_call&)> hook) {
    fw.before_call = [earlier = std::move(fw.before_call), hook = std::move(hook)](const fake::firmware_call& c) {
        if (earlier) earlier(c);
        hook(c);
    };
}

// Lies that real firmware tells, each where the input says and none in the
// usual case, so that most runs still meet a firmware that tells the truth.

// The nth call (1 to 3) of one of `names` answers EFI_SUCCESS and does
// nothing: the interface or record it should hand out stays what the stub
// put there (null).
inline void inject_empty_success(FuzzedDataProvider& fdp, fake::firmware_state& fw,
                                 std::initializer_list<const char*> names) {
    if (!one_in(fdp, 8)) return;
    unsigned nth = 0;
    if (const char* name = pick_call(fdp, names, &nth)) fw.fail(name, nth, efi::success);
}

// Every successful call of one of `names` reports more bytes than it wrote:
// a few (often no whole number of records) or up to 2 GiB more (past any
// buffer; the sizes the fake reports stay below 4 GiB).
inline void inject_size_excess(FuzzedDataProvider& fdp, fake::firmware_state& fw,
                               std::initializer_list<const char*> names) {
    if (!one_in(fdp, 8)) return;
    const char* name = names.begin()[fdp.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
    fw.size_excess[name] = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<uint32_t>(1, 64)
                                             : fdp.ConsumeIntegralInRange<uint32_t>(1, 0x80000000u);
}

// A memory map's shape as the input chooses it: the descriptor size (48, as
// most firmware has it, 40, or anything from 0 to 80 bytes) and the number
// of descriptors (up to 40, or 100 to 300, enough for the e820 extension).
inline uint32_t descriptor_size(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 6: return 40;
        case 7: return fdp.ConsumeIntegralInRange<uint32_t>(0, 80);
        default: return 48;
    }
}
inline size_t map_length(FuzzedDataProvider& fdp) {
    return one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<size_t>(100, 300) : fdp.ConsumeIntegralInRange<size_t>(0, 40);
}

// A protocol that comes to a handle (taken away now, installed again) or
// goes from it right before the nth LocateHandle, as on a device that a
// driver binds late or that goes away: a size probe and its read then
// answer for different handles.
inline void protocol_comes_or_goes(fake::firmware_state& fw, efi::handle h, const efi::guid& g, void* iface,
                                   bool comes, unsigned nth) {
    if (comes) fw.uninstall_protocol(h, g);
    also_before_call(fw, [&fw, h, g, iface, comes, nth](const fake::firmware_call& c) {
        if (c.name != "LocateHandle" || c.nth != nth) return;
        if (comes)
            fw.install_protocol(h, g, iface);
        else
            fw.uninstall_protocol(h, g);
    });
}

// A memory map that changes while the stub works, as a firmware's does when
// an allocation splits a free range, a disconnected driver gives its buffers
// back or a table's installation takes a page: right before up to three
// calls (each one of `names`, its occurrence 1 to 4) descriptors are taken
// out of the map and others (from `make`) put in their place, now and then
// the descriptor size changes, and the map key changes with every change.
template <typename Make>
void change_map_while_working(FuzzedDataProvider& fdp, fake::firmware_state& fw,
                              std::initializer_list<const char*> names, Make make) {
    struct change {
        const char* name;
        unsigned nth;
        uint16_t at;  // where, modulo the map's length at the time
        size_t removed;
        std::vector<efi::memory_descriptor> added;
        uint32_t stride;  // the new descriptor size, 0: the same
    };
    std::vector<change> changes(one_in(fdp, 4) ? fdp.ConsumeIntegralInRange<size_t>(1, 3) : 0);
    for (change& c : changes) {
        c.name = names.begin()[fdp.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
        c.nth = fdp.ConsumeIntegralInRange<unsigned>(1, 4);
        c.at = fdp.ConsumeIntegral<uint16_t>();
        c.removed = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<size_t>(1, 8) : 0;
        c.added.resize(fdp.ConsumeIntegralInRange<size_t>(0, 24));
        for (efi::memory_descriptor& d : c.added) d = make();
        c.stride = one_in(fdp, 16) ? fdp.ConsumeIntegralInRange<uint32_t>(1, 80) : 0;
    }
    if (changes.empty()) return;
    also_before_call(fw, [&fw, changes](const fake::firmware_call& call) {
        for (const change& c : changes) {
            if (call.name != c.name || call.nth != c.nth) continue;
            std::vector<efi::memory_descriptor>& map = fw.memory_map;
            const size_t at = c.at % (map.size() + 1);
            map.erase(map.begin() + at, map.begin() + std::min(map.size(), at + c.removed));
            map.insert(map.begin() + at, c.added.begin(), c.added.end());
            if (c.stride) fw.descriptor_size = c.stride;
            fw.touch_map();
        }
    });
}

// Firmware memory that a log or table lies in: `size` bytes between two
// inaccessible pages, zero except for what an input placed at its start.
// What follows a firmware's table is more memory: the stub may read past
// the table where the table's own sizes lead it; only a read before the
// start or past the region faults.
class firmware_region {
public:
    explicit firmware_region(size_t size) : size_((size + 4095) & ~size_t{4095}) {
        auto* map = static_cast<uint8_t*>(
            mmap(nullptr, size_ + 2 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        CHECK(map != MAP_FAILED);
        start_ = map + 4096;
        CHECK(mprotect(start_, size_, PROT_READ | PROT_WRITE) == 0);
    }
    // The bytes at the region's start (the previous input's are cleared).
    uint8_t* place(const std::vector<uint8_t>& bytes) {
        std::memset(start_, 0, used_);
        used_ = bytes.size() < size_ ? bytes.size() : size_;
        if (used_) std::memcpy(start_, bytes.data(), used_);
        return start_;
    }
    uint8_t* start() const { return start_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    uint8_t* start_ = nullptr;
    size_t used_ = 0;
};

// A boot loader's setup_data chain on the page: up to four nodes, each in
// a block of exactly its size, linked in order; the last link is 0, or has
// only its high half set, or, now and then, leads back to an earlier node (a
// chain that a walk to its end must not follow for ever). Now and then a
// link (or the page's head) gets a high half with its low half kept, naming
// the next node or a trap that AddressSanitizer reports on any access: the
// chain ends at such a link, since nodes are reached through 32-bit
// addresses only, and nothing behind it may be read or written.
class loader_chain {
public:
    loader_chain(FuzzedDataProvider& fdp, records::boot_param_page& page) {
        const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, 4);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t len = fdp.ConsumeIntegralInRange<uint32_t>(0, 24);
            std::vector<uint8_t> bytes(sizeof(records::setup_data_node) + len);
            records::setup_data_node header{0, fdp.ConsumeBool() ? 0x10u : fdp.ConsumeIntegral<uint32_t>(), len};
            std::memcpy(bytes.data(), &header, sizeof(header));
            for (uint32_t k = 0; k < len; ++k) bytes[sizeof(header) + k] = fdp.ConsumeIntegral<uint8_t>();
            blocks_.push_back(static_cast<uint8_t*>(std::malloc(bytes.size())));
            copies_.push_back(std::move(bytes));
        }
        reached_ = count;
        for (size_t i = 0; i < count; ++i) {
            uint64_t next = i + 1 < count ? stub::addr_of(blocks_[i + 1]) : 0;
            if (i + 1 == count) {
                if (one_in(fdp, 16))
                    next = stub::addr_of(blocks_[fdp.ConsumeIntegralInRange<size_t>(0, i)]);
                else if (one_in(fdp, 8))
                    next = uint64_t{fdp.ConsumeIntegralInRange<uint32_t>(1, 0xffffffff)} << 32;
            }
            if (one_in(fdp, 8)) next = high_link(fdp, next);
            if (next >> 32 && reached_ == count) reached_ = i + 1;
            std::memcpy(copies_[i].data(), &next, 8);
            std::memcpy(blocks_[i], copies_[i].data(), copies_[i].size());
        }
        page.hdr.setup_data = count ? stub::addr_of(blocks_[0]) : 0;
        if (one_in(fdp, 8)) {
            page.hdr.setup_data = high_link(fdp, page.hdr.setup_data);
            reached_ = 0;
        }
    }
    ~loader_chain() {
        for (uint8_t* b : blocks_) std::free(b);
    }
    loader_chain(const loader_chain&) = delete;
    loader_chain& operator=(const loader_chain&) = delete;

    // Checks that the loader's nodes up to the chain's end are still there,
    // in order and unchanged but for the last one's link, and that the nodes
    // behind a link above 4 GiB are unchanged altogether; returns the
    // address that the last link (or the page's head, without nodes) now
    // leads to: the first node appended, or 0 (also when a link back or
    // above 4 GiB was left as it was).
    uint32_t appended(const records::boot_param_page& page) const {
        uint64_t link = page.hdr.setup_data;
        for (size_t i = 0; i < reached_; ++i) {
            CHECK(link == stub::addr_of(blocks_[i]));
            const size_t from = i + 1 < reached_ ? 0 : 8;  // the last link may have changed
            CHECK(std::memcmp(blocks_[i] + from, copies_[i].data() + from, copies_[i].size() - from) == 0);
            std::memcpy(&link, blocks_[i], 8);
        }
        for (size_t i = reached_; i < blocks_.size(); ++i)
            CHECK(std::memcmp(blocks_[i], copies_[i].data(), copies_[i].size()) == 0);
        if (link >> 32) return 0;
        for (const uint8_t* b : blocks_)
            if (uint32_t(link) == stub::addr_of(b)) return 0;
        return uint32_t(link);
    }

private:
    // A link with a high half whose low half names `to`, or the trap.
    static uint64_t high_link(FuzzedDataProvider& fdp, uint64_t to) {
        const uint32_t low = to && fdp.ConsumeBool() ? uint32_t(to) : stub::addr_of(poisoned_trap());
        return uint64_t{fdp.ConsumeIntegralInRange<uint32_t>(1, 0xffffffff)} << 32 | low;
    }

    std::vector<uint8_t*> blocks_;
    std::vector<std::vector<uint8_t>> copies_;
    size_t reached_ = 0;  // nodes the walk reaches: those before a link above 4 GiB
};

// Whether two records of outstanding allocations hold the same blocks.
template <typename Map>
bool same_blocks(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first) return false;
    return true;
}

}  // namespace fuzz_firmware
