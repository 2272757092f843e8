// mkimage: builds the bootable image file around a kernel ELF.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "imagebuilder/image.h"

namespace {

// The caller picks the stream: stdout for requested help, stderr after a command-line mistake. The
// two %s take the default entry path and then the default stub path, so the argument order must
// follow the text.
void usage(FILE* to) {
    std::fprintf(to,
                 "usage: mkimage [options] KERNEL.elf -o IMAGE\n"
                 "       mkimage --efi-app APP.elf -o FILE\n"
                 "\n"
                 "Wraps a kernel ELF32 (linked at physical 0x1000000 / virtual 0xc1000000 with its\n"
                 "relocations kept, ld --emit-relocs) into a bootable image: boot-protocol header,\n"
                 "PE32 EFI application, 32-bit entry, gzip payload and stub.\n"
                 "\n"
                 "options:\n"
                 "  -o IMAGE        the image file to write (required)\n"
                 "  --entry FILE    the linked 32-bit entry (default: %s)\n"
                 "  --stub FILE     the linked stub (default: %s)\n"
                 "  --layout        print the image's layout and sizes\n"
                 "  --efi-app ELF   wrap a flat position-independent ELF as a PE32 EFI\n"
                 "                  application instead (no kernel)\n"
                 "  -h, --help      this text\n",
                 MKIMAGE_DEFAULT_ENTRY, MKIMAGE_DEFAULT_STUB);
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit fails with EFBIG instead of ending
    // the program, so that the unfinished file is removed.
    std::signal(SIGXFSZ, SIG_IGN);
    std::string entry_path = MKIMAGE_DEFAULT_ENTRY, stub_path = MKIMAGE_DEFAULT_STUB, kernel_path, out_path;
    std::string efi_app_path;
    bool print_layout = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* opt) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "mkimage: %s needs a value\n", opt);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-o") {
            out_path = value("-o");
        } else if (a == "--entry") {
            entry_path = value("--entry");
        } else if (a == "--stub") {
            stub_path = value("--stub");
        } else if (a == "--efi-app") {
            efi_app_path = value("--efi-app");
        } else if (a == "--layout") {
            print_layout = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "mkimage: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else if (kernel_path.empty()) {
            kernel_path = a;
        } else {
            std::fprintf(stderr, "mkimage: more than one kernel given\n");
            return 2;
        }
    }
    if (!efi_app_path.empty()) {
        if (!kernel_path.empty() || out_path.empty()) {
            usage(stderr);
            return 2;
        }
        try {
            const imagebuilder::elf_file app(imagebuilder::read_file(efi_app_path), efi_app_path);
            imagebuilder::write_file(out_path, imagebuilder::build_efi_app(app));
        } catch (const imagebuilder::build_error& e) {
            std::fprintf(stderr, "mkimage: %s\n", e.what());
            return 1;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "mkimage: %s: not enough memory to build the application\n", efi_app_path.c_str());
            return 1;
        }
        return 0;
    }
    if (kernel_path.empty() || out_path.empty()) {
        usage(stderr);
        return 2;
    }
    try {
        using namespace imagebuilder;
        const elf_file entry(read_file(entry_path), entry_path);
        const elf_file stub(read_file(stub_path), stub_path);
        const kernel_build built = build_kernel_image(entry, stub, read_file(kernel_path), kernel_path);
        if (!built.refusal.empty()) {
            std::fprintf(stderr, "mkimage: %s\n", built.refusal.c_str());
            return 1;
        }
        write_file(out_path, built.image.file);
        if (print_layout) {
            const image_plan& p = built.image.plan;
            std::printf("setup_sects        %u\n", p.setup_sects);
            std::printf("payload_offset     0x%x\n", p.payload_offset);
            std::printf("payload_length     0x%x\n", p.payload_length);
            std::printf("stub_offset        0x%x\n", p.stub_offset);
            std::printf("initialised bytes  0x%x (syssize 0x%x)\n", p.init_bytes, p.init_bytes / 16);
            std::printf("stub_bss           0x%x\n", p.bss_size);
            std::printf("footprint          0x%x\n", p.footprint);
            std::printf("output_len         0x%x\n", p.output_len);
            std::printf("kernel_total_size  0x%x\n", p.sizes.kernel_total_size);
            std::printf("kernel_exec_size   0x%x\n", p.sizes.kernel_exec_size);
            std::printf("output lead        %lld\n", static_cast<long long>(p.output_lead));
            std::printf("init_size          0x%x\n", p.init_size);
            std::printf("efi_app_entry      0x%x\n", p.efi_entry);
            std::printf("handover_offset    0x%x\n", p.handover_entry);
        }
    } catch (const imagebuilder::build_error& e) {
        std::fprintf(stderr, "mkimage: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mkimage: not enough memory to read the inputs\n");
        return 1;
    }
    return 0;
}
