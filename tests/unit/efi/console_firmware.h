// A small firmware for the console, formatter and option tests: a system
// table whose ConOut records every string handed to OutputString, and an
// AllocatePool/FreePool pair that tracks what is outstanding and can fail on
// demand, and a LocateProtocol that finds nothing. The firmware routines are
// plain function pointers, so there is one instance at a time
// (console_firmware::current).
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi/efi_globals.h"
#include "records/uefi.h"

namespace test_fw {

struct pool_request {
    efi::memory_type type;
    uint32_t size;
};

struct console_firmware {
    efi::system_table systab{};
    efi::boot_services boot{};
    efi::simple_text_output con_out{};

    std::vector<std::u16string> writes;  // one entry per OutputString call
    std::vector<pool_request> pool_requests;
    std::map<void*, uint32_t> outstanding;  // pool buffers not yet freed
    unsigned fail_pool_nth = 0;              // 1-based AllocatePool call to fail; 0: none
    efi::status fail_status = efi::out_of_resources;
    unsigned bad_frees = 0;  // FreePool of a buffer that is not outstanding

    static inline console_firmware* current = nullptr;

    console_firmware() {
        systab.hdr.signature = efi::system_table_signature;
        systab.con_out = &con_out;
        systab.std_err = &con_out;
        systab.boot = &boot;
        con_out.output_string = &output_string;
        boot.allocate_pool = &allocate_pool;
        boot.free_pool = &free_pool;
        boot.locate_protocol = &locate_protocol;
        current = this;
        stub::firmware_systab = &systab;
    }
    ~console_firmware() {
        for (auto& [p, size] : outstanding) std::free(p);
        if (current == this) current = nullptr;
        stub::firmware_systab = nullptr;
    }
    console_firmware(const console_firmware&) = delete;
    console_firmware& operator=(const console_firmware&) = delete;

    // Everything written, as one text.
    std::u16string text() const {
        std::u16string all;
        for (const auto& w : writes) all += w;
        return all;
    }
    // Everything written, non-ASCII units as '?'.
    std::string ascii() const {
        std::string s;
        for (char16_t u : text()) s += u < 0x80 ? char(u) : '?';
        return s;
    }

    static efi::status output_string(efi::simple_text_output*, const efi::char16* text) {
        std::u16string s;
        while (*text) s += char16_t(*text++);
        current->writes.push_back(s);
        return efi::success;
    }
    static efi::status allocate_pool(efi::memory_type type, efi::uintn size, void** buffer) {
        console_firmware& fw = *current;
        fw.pool_requests.push_back({type, size});
        if (fw.fail_pool_nth == fw.pool_requests.size()) return fw.fail_status;
        // Exactly the size asked for (at least one byte), so that the
        // sanitizers see any access past it; filled with a pattern.
        void* p = std::malloc(size ? size : 1);
        std::memset(p, 0xa5, size);
        fw.outstanding[p] = size;
        *buffer = p;
        return efi::success;
    }
    // No protocols at all (so no TPM for the LoadOptions measurement).
    static efi::status locate_protocol(const efi::guid*, void*, void** iface) {
        *iface = nullptr;
        return efi::not_found;
    }
    static efi::status free_pool(void* buffer) {
        console_firmware& fw = *current;
        auto it = fw.outstanding.find(buffer);
        if (it == fw.outstanding.end()) {
            ++fw.bad_frees;
            return efi::invalid_parameter;
        }
        std::free(buffer);
        fw.outstanding.erase(it);
        return efi::success;
    }
};

}  // namespace test_fw
