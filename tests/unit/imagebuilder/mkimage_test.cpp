// mkimage on damaged inputs: every input it cannot turn into a correct image
// gets one line on stderr naming the file and the rule, exit status 1, and
// leaves the output path as it was (absent, or holding the old file).
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "imagebuilder/image.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void store(const fs::path& path, const bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Views into an ELF file's tables, for making small changes to it.
template <typename T>
T& at(bytes& e, size_t offset) {
    return *reinterpret_cast<T*>(e.data() + offset);
}
Elf32_Ehdr& header(bytes& e) { return at<Elf32_Ehdr>(e, 0); }
Elf32_Phdr& segment(bytes& e, int i) { return at<Elf32_Phdr>(e, header(e).e_phoff + i * sizeof(Elf32_Phdr)); }
Elf32_Shdr& section(bytes& e, int i) { return at<Elf32_Shdr>(e, header(e).e_shoff + i * sizeof(Elf32_Shdr)); }

int index_of(bytes& e, const std::string& name) {
    const Elf32_Shdr& names = section(e, header(e).e_shstrndx);
    for (int i = 0; i < header(e).e_shnum; ++i)
        if (name == reinterpret_cast<const char*>(e.data() + names.sh_offset + section(e, i).sh_name)) return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
}
Elf32_Shdr& section(bytes& e, const std::string& name) { return section(e, index_of(e, name)); }

Elf32_Sym& symbol(bytes& e, uint32_t i) { return at<Elf32_Sym>(e, section(e, ".symtab").sh_offset + i * sizeof(Elf32_Sym)); }
Elf32_Sym& symbol(bytes& e, const std::string& name) {
    const Elf32_Shdr& symtab = section(e, ".symtab");
    const Elf32_Shdr& strtab = section(e, symtab.sh_link);
    for (uint32_t i = 1; i < symtab.sh_size / sizeof(Elf32_Sym); ++i)
        if (name == reinterpret_cast<const char*>(e.data() + strtab.sh_offset + symbol(e, i).st_name)) return symbol(e, i);
    ADD_FAILURE() << "no symbol " << name;
    return symbol(e, 0u);
}

// The first relocation of `type` in the relocation section `name`.
Elf32_Rel& relocation(bytes& e, const std::string& name, uint32_t type) {
    const Elf32_Shdr& s = section(e, name);
    for (uint32_t i = 0; i < s.sh_size / sizeof(Elf32_Rel); ++i) {
        Elf32_Rel& r = at<Elf32_Rel>(e, s.sh_offset + i * sizeof(Elf32_Rel));
        if (ELF32_R_TYPE(r.r_info) == type) return r;
    }
    ADD_FAILURE() << "no relocation of type " << type << " in " << name;
    return at<Elf32_Rel>(e, s.sh_offset);
}
void set_type(Elf32_Rel& r, uint32_t type) { r.r_info = ELF32_R_INFO(ELF32_R_SYM(r.r_info), type); }

// The highest virtual address that the PT_LOAD segments reach with their
// memory size (the kernel's end) or with their file size (the end of its
// initialised part).
uint32_t load_end(bytes& e, bool memory) {
    uint32_t end = 0;
    for (int i = 0; i < header(e).e_phnum; ++i) {
        const Elf32_Phdr& p = segment(e, i);
        if (p.p_type == PT_LOAD) end = std::max(end, p.p_vaddr + (memory ? p.p_memsz : p.p_filesz));
    }
    return end;
}

// The symbol of the first R_386_32 relocation in .text made absolute, with
// `value`.
void make_absolute(bytes& e, uint32_t value) {
    Elf32_Sym& s = symbol(e, ELF32_R_SYM(relocation(e, ".rel.text", R_386_32).r_info));
    s.st_shndx = SHN_ABS;
    s.st_value = value;
}

struct run_result {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string err;
};

// Runs mkimage with `args`, under a file-size limit when one is given.
run_result run_mkimage(const std::vector<std::string>& args, rlim_t file_limit = RLIM_INFINITY) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        const rlimit limit{file_limit, file_limit};
        if (file_limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<char*> argv{const_cast<char*>(MKIMAGE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(MKIMAGE, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    run_result r;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& f : fs::directory_iterator(dir)) out.insert(f.path().filename());
    return out;
}

class scratch_dir {
public:
    scratch_dir() {
        std::string t = ::testing::TempDir() + "mkimage_test.XXXXXX";
        path_ = mkdtemp(t.data());
    }
    ~scratch_dir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class input { kernel, entry, stub, efi_app };

struct malformed {
    const char* name;
    input changed;
    // A small change to that input's ELF file (the test kernel for a kernel).
    std::function<void(bytes&)> change;
    // The rule the line must state; "{NAME}" stands for the index of the
    // section NAME in the unchanged file.
    const char* message;
    // Given in place of the changed file when set: a path that is not one.
    const char* path = nullptr;
};

std::string expected_message(std::string m, bytes original) {
    for (size_t open; (open = m.find('{')) != std::string::npos;) {
        const size_t close = m.find('}', open);
        m.replace(open, close - open + 1, std::to_string(index_of(original, m.substr(open + 1, close - open - 1))));
    }
    return m;
}

class MalformedInput : public ::testing::TestWithParam<malformed> {};

TEST_P(MalformedInput, GetsOneLineStatusOneAndNoOutput) {
    const malformed& row = GetParam();
    const char* base_path = row.changed == input::kernel ? TEST_KERNEL_ELF
                            : row.changed == input::stub ? STUB_ELF
                                                         : HEAD_ELF;
    const bytes original = load(base_path);
    ASSERT_FALSE(original.empty()) << base_path;
    scratch_dir dir;
    std::string path = row.path ? row.path : (dir.path() / "input.elf").string();
    if (!row.path) {
        bytes changed = original;
        row.change(changed);
        store(path, changed);
    }
    const std::string out = (dir.path() / "out.img").string();
    std::vector<std::string> args;
    switch (row.changed) {
        case input::kernel: args = {"--entry", HEAD_ELF, "--stub", STUB_ELF, path, "-o", out}; break;
        case input::entry: args = {"--entry", path, "--stub", STUB_ELF, TEST_KERNEL_ELF, "-o", out}; break;
        case input::stub: args = {"--entry", HEAD_ELF, "--stub", path, TEST_KERNEL_ELF, "-o", out}; break;
        case input::efi_app: args = {"--efi-app", path, "-o", out}; break;
    }
    const std::string message = expected_message(row.message, original);
    const std::set<std::string> inputs = listing(dir.path());

    for (const bool old_output : {false, true}) {
        SCOPED_TRACE(old_output ? "over an old output file" : "without an output file");
        const bytes old = {'o', 'l', 'd', '\n'};
        if (old_output) store(out, old);
        const run_result r = run_mkimage(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("mkimage: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err << "wanted: " << message;
        std::set<std::string> want = inputs;
        if (old_output) {
            want.insert("out.img");
            EXPECT_EQ(load(out), old);
        }
        EXPECT_EQ(listing(dir.path()), want);
    }
}

const malformed rows[] = {
    // Truncations
    {"empty", input::kernel, [](bytes& e) { e.clear(); }, "not an ELF file (bad magic)"},
    {"truncated_header", input::kernel, [](bytes& e) { e.resize(40); }, "the ELF header lies outside the file"},
    {"truncated_section_headers", input::kernel, [](bytes& e) { e.resize(header(e).e_shoff + 8); },
     "the section header table lies outside the file"},
    {"truncated_sections", input::kernel,
     [](bytes& e) {
         // Cut in the symbol table, the section headers moved to the end of what is left.
         const bytes table(e.begin() + header(e).e_shoff, e.begin() + header(e).e_shoff + header(e).e_shnum * 40);
         e.resize(section(e, ".symtab").sh_offset + 4);
         header(e).e_shoff = static_cast<uint32_t>(e.size());
         e.insert(e.end(), table.begin(), table.end());
     },
     "the section-name table (section {.shstrtab}) lies outside the file"},
    // Header fields
    {"magic", input::kernel, [](bytes& e) { e[1] = 'X'; }, "bad magic"},
    {"class", input::kernel, [](bytes& e) { e[EI_CLASS] = ELFCLASS64; }, "32-bit"},
    {"byte_order", input::kernel, [](bytes& e) { e[EI_DATA] = ELFDATA2MSB; }, "not a little-endian ELF file"},
    {"machine", input::kernel, [](bytes& e) { header(e).e_machine = EM_X86_64; }, "not an i386 ELF file (machine)"},
    {"type", input::kernel, [](bytes& e) { header(e).e_type = ET_DYN; }, "not an executable ELF file (e_type)"},
    {"program_header_size", input::kernel, [](bytes& e) { header(e).e_phentsize = 56; }, "unexpected program header size"},
    {"section_header_size", input::kernel, [](bytes& e) { header(e).e_shentsize = 64; }, "unexpected section header size"},
    {"program_headers_outside", input::kernel, [](bytes& e) { header(e).e_phoff = static_cast<uint32_t>(e.size()) - 16; },
     "the program header table lies outside the file"},
    {"program_header_count", input::kernel, [](bytes& e) { header(e).e_phnum = 0xffff; },
     "the program header table lies outside the file"},
    {"section_headers_outside", input::kernel, [](bytes& e) { header(e).e_shoff = 0xfffffff0; },
     "the section header table lies outside the file"},
    {"name_table_index", input::kernel, [](bytes& e) { header(e).e_shstrndx = 0x7fff; },
     "the section-name table (section 32767) does not exist"},
    {"entry_below_16_mib", input::kernel, [](bytes& e) { header(e).e_entry = 0x100000; },
     "the entry point 0x100000 is not a physical address at or above 16 MiB"},
    {"entry_outside_image", input::kernel, [](bytes& e) { header(e).e_entry = 0x2000000; },
     "the entry point 0x2000000 lies outside the kernel's memory image"},
    // Table offsets
    {"name_table_nobits", input::kernel, [](bytes& e) { section(e, ".shstrtab").sh_type = SHT_NOBITS; },
     "the section-name table (section {.shstrtab}) is not a string table"},
    {"name_table_outside", input::kernel, [](bytes& e) { section(e, ".shstrtab").sh_offset = 0x7fffff00; },
     "the section-name table (section {.shstrtab}) lies outside the file"},
    {"section_outside", input::kernel, [](bytes& e) { section(e, ".symtab").sh_offset = static_cast<uint32_t>(e.size()); },
     ".symtab lies outside the file"},
    {"section_size_wraps", input::kernel,
     [](bytes& e) {
         section(e, ".rel.text").sh_offset = 0x10;
         section(e, ".rel.text").sh_size = 0xfffffff8;
     },
     ".rel.text lies outside the file"},
    // A message naming a section whose name the name table does not give.
    {"name_outside_name_table", input::kernel,
     [](bytes& e) {
         set_type(relocation(e, ".rel.text", R_386_32), R_386_16);
         section(e, ".text").sh_name = section(e, ".shstrtab").sh_size + 5;
     },
     "an absolute 16- or 8-bit relocation in section {.text} at 0x"},
    {"name_cut_by_name_table_end", input::kernel,
     [](bytes& e) {
         set_type(relocation(e, ".rel.text", R_386_32), R_386_16);
         const uint32_t name = section(e, ".text").sh_name;
         section(e, ".shstrtab").sh_size = name + 3;
     },
     "an absolute 16- or 8-bit relocation in section {.text} at 0x"},
    {"name_with_a_line_break", input::kernel,
     [](bytes& e) {
         set_type(relocation(e, ".rel.text", R_386_32), R_386_16);
         e[section(e, ".shstrtab").sh_offset + section(e, ".text").sh_name + 1] = '\n';
     },
     "an absolute 16- or 8-bit relocation in section {.text} at 0x"},
    // Segment fields
    {"no_load_segment", input::kernel,
     [](bytes& e) {
         for (int i = 0; i < header(e).e_phnum; ++i)
             if (segment(e, i).p_type == PT_LOAD) segment(e, i).p_type = PT_NULL;
     },
     "the kernel has no PT_LOAD segment"},
    {"link_address", input::kernel, [](bytes& e) { segment(e, 0).p_paddr = 0x100000; }, "not linked at physical 0x1000000"},
    {"order", input::kernel, [](bytes& e) { std::swap(segment(e, 0), segment(e, 1)); }, "not linked at physical"},
    {"headers_outside_first_destination", input::kernel, [](bytes& e) { segment(e, 0).p_filesz = 0x40; },
     "do not lie inside the first PT_LOAD"},
    {"offsets_descend", input::kernel, [](bytes& e) { segment(e, 1).p_offset = segment(e, 0).p_offset - 0x800; },
     "PT_LOAD segments are not in ascending p_offset order"},
    {"segment_outside_file", input::kernel,
     [](bytes& e) {
         segment(e, 1).p_paddr = 0x1000000 + segment(e, 1).p_offset;
         segment(e, 1).p_filesz = static_cast<uint32_t>(e.size()) - segment(e, 1).p_offset + 4;
     },
     "PT_LOAD segment 2 lies outside the file"},
    {"segment_below_16_mib", input::kernel,
     [](bytes& e) {
         segment(e, 1).p_paddr = 0xf00000;
         segment(e, 1).p_vaddr = 0xc0f00000;
     },
     "PT_LOAD segment 2 lies below the 16 MiB link address"},
    {"zero_filled_tail_before_the_last_segment", input::kernel,
     [](bytes& e) { segment(e, 0).p_memsz = segment(e, 0).p_filesz + 0x10; },
     "PT_LOAD segment 1 has a zero-filled tail (p_memsz above p_filesz), which only the last PT_LOAD segment may "
     "have: the kernel clears only its last segment's tail"},
    {"file_size_above_memory_size", input::kernel, [](bytes& e) { segment(e, 1).p_memsz = segment(e, 1).p_filesz - 1; },
     "PT_LOAD segment 2 has a file size above its memory size"},
    {"segment_moves_up", input::kernel, [](bytes& e) { segment(e, 1).p_paddr += 0x2000; }, "would move up"},
    {"destination_reaches_next_source", input::kernel,
     [](bytes& e) { segment(e, 0).p_filesz = segment(e, 0).p_memsz = segment(e, 1).p_offset + 0x100; },
     "reaches the source of PT_LOAD segment 2"},
    {"overlapping_destinations", input::kernel,
     [](bytes& e) { segment(e, 0).p_memsz = segment(e, 1).p_paddr - segment(e, 0).p_paddr + 0x10; },
     "PT_LOAD segment 1 and PT_LOAD segment 2 have overlapping destinations"},
    {"virtual_minus_physical", input::kernel, [](bytes& e) { segment(e, 1).p_vaddr += 0x1000; },
     "PT_LOAD segment 2 is not linked at virtual = physical + 0xc0000000"},
    {"memory_above_512_mib", input::kernel, [](bytes& e) { segment(e, 1).p_memsz = 0x20000000; },
     "the kernel's memory image exceeds 512 MiB"},
    // Relocation sections
    {"no_relocations", input::kernel,
     [](bytes& e) {
         for (int i = 0; i < header(e).e_shnum; ++i)
             if (section(e, i).sh_type == SHT_REL) section(e, i).sh_type = SHT_PROGBITS;
     },
     "--emit-relocs"},
    {"rela", input::kernel, [](bytes& e) { section(e, ".rel.text").sh_type = SHT_RELA; }, "RELA relocation sections"},
    {"target_out_of_range", input::kernel, [](bytes& e) { section(e, ".rel.text").sh_info = 0x7fff; },
     ".rel.text applies to section 32767, which does not exist"},
    {"linked_to_string_table", input::kernel,
     [](bytes& e) { section(e, ".rel.text").sh_link = index_of(e, ".strtab"); }, ".rel.text is not linked to a symbol table"},
    {"link_out_of_range", input::kernel, [](bytes& e) { section(e, ".rel.data").sh_link = 0x7fff; },
     ".rel.data is not linked to a symbol table"},
    {"symbol_beyond_table", input::kernel,
     [](bytes& e) { relocation(e, ".rel.text", R_386_32).r_info = ELF32_R_INFO(0xffffff, R_386_32); },
     ".symtab has no entry 16777215"},
    {"relocation_in_bss", input::kernel,
     [](bytes& e) { relocation(e, ".rel.data", R_386_32).r_offset = section(e, ".bss").sh_addr + 8; },
     "outside the kernel's initialised part"},
    // A word that starts inside the initialised part but whose last bytes
    // lie past it.
    {"relocation_word_1_byte_before_the_end", input::kernel,
     [](bytes& e) { relocation(e, ".rel.data", R_386_32).r_offset = load_end(e, false) - 1; },
     "outside the kernel's initialised part"},
    {"relocation_word_2_bytes_before_the_end", input::kernel,
     [](bytes& e) { relocation(e, ".rel.data", R_386_32).r_offset = load_end(e, false) - 2; },
     "outside the kernel's initialised part"},
    {"relocation_word_3_bytes_before_the_end", input::kernel,
     [](bytes& e) { relocation(e, ".rel.data", R_386_32).r_offset = load_end(e, false) - 3; },
     "outside the kernel's initialised part"},
    {"absolute_16_bit", input::kernel, [](bytes& e) { set_type(relocation(e, ".rel.text", R_386_32), R_386_16); },
     "16- or 8-bit"},
    {"got", input::kernel, [](bytes& e) { set_type(relocation(e, ".rel.text", R_386_32), R_386_GOT32X); }, "GOT"},
    {"unsupported_type", input::kernel, [](bytes& e) { set_type(relocation(e, ".rel.text", R_386_32), 200); },
     "unsupported relocation type 200 in .text"},
    {"absolute_symbol_inside_kernel", input::kernel,
     [](bytes& e) { symbol(e, ELF32_R_SYM(relocation(e, ".rel.text", R_386_32).r_info)).st_shndx = SHN_ABS; },
     "), an address inside the kernel that would not be relocated; define it inside an output section"},
    // The kernel's end is an address of the kernel too (its linker script's
    // end symbol), virtual and physical.
    {"absolute_symbol_at_the_kernels_end", input::kernel, [](bytes& e) { make_absolute(e, load_end(e, true)); },
     "), an address inside the kernel that would not be relocated"},
    {"absolute_symbol_at_the_kernels_physical_end", input::kernel,
     [](bytes& e) { make_absolute(e, load_end(e, true) - 0xc0000000); },
     "), an address inside the kernel that would not be relocated"},
    {"absolute_symbol_without_printable_name", input::kernel,
     [](bytes& e) {
         Elf32_Sym& s = symbol(e, ELF32_R_SYM(relocation(e, ".rel.text", R_386_32).r_info));
         s.st_shndx = SHN_ABS;
         e[section(e, ".strtab").sh_offset + s.st_name] = 0x7f;
     },
     "refers to symbol "},
    // Files that are no ELF file, and the other inputs
    {"kernel_directory", input::kernel, nullptr, "/: not a regular file", "/"},
    {"kernel_endless", input::kernel, nullptr, "/dev/zero: not a regular file", "/dev/zero"},
    {"kernel_missing", input::kernel, nullptr, "cannot read /nonexistent/kernel.elf: No such file", "/nonexistent/kernel.elf"},
    {"entry_directory", input::entry, nullptr, "/: not a regular file", "/"},
    {"stub_directory", input::stub, nullptr, "/: not a regular file", "/"},
    {"efi_app_directory", input::efi_app, nullptr, "/: not a regular file", "/"},
    {"efi_app_name_table_nobits", input::efi_app, [](bytes& e) { section(e, header(e).e_shstrndx).sh_type = SHT_NOBITS; },
     "the section-name table (section {.shstrtab}) is not a string table"},
    {"entry_head_nobits", input::entry, [](bytes& e) { section(e, ".head").sh_type = SHT_NOBITS; },
     ".head has no contents in the file"},
    {"stub_symbol_strings_nobits", input::stub, [](bytes& e) { section(e, ".strtab").sh_type = SHT_NOBITS; },
     ".symtab is not linked to a string table"},
    {"stub_symbol_strings_outside", input::stub, [](bytes& e) { section(e, ".strtab").sh_offset = 0x7fffff00; },
     ".strtab lies outside the file"},
    {"stub_block_outside", input::stub, [](bytes& e) { symbol(e, "_ZN4stub14payload_layoutE").st_value = 0x7ffffff0; },
     "symbol _ZN4stub14payload_layoutE lies outside the stub's data"},
};

INSTANTIATE_TEST_SUITE_P(Rows, MalformedInput, ::testing::ValuesIn(rows),
                         [](const auto& info) { return std::string(info.param.name); });

const std::vector<std::string> kernel_args(const std::string& kernel, const std::string& out) {
    return {"--entry", HEAD_ELF, "--stub", STUB_ELF, kernel, "-o", out};
}

// A kernel file above the input limit is refused before it is read.
TEST(MkImage, RefusesAKernelFileAboveTheLimit) {
    scratch_dir dir;
    const fs::path kernel = dir.path() / "huge.elf";
    store(kernel, load(TEST_KERNEL_ELF));
    fs::resize_file(kernel, imagebuilder::max_input_size + 1);  // sparse
    const run_result r = run_mkimage(kernel_args(kernel, dir.path() / "out.img"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkimage: " + kernel.string() + ": larger than 512 MiB, the most an input may be\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"huge.elf"});
}

// A write that fails part-way (here at the file-size limit) leaves no part
// of the new image behind, and the old one unchanged.
TEST(MkImage, FailedWriteLeavesNoPartialFile) {
    scratch_dir dir;
    const std::string out = dir.path() / "out.img";
    for (const bool old_output : {false, true}) {
        const bytes old(1000, 'o');
        if (old_output) store(out, old);
        const run_result r = run_mkimage(kernel_args(TEST_KERNEL_ELF, out), 16 * 1024);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mkimage: cannot write " + out + ": File too large\n");
        EXPECT_EQ(listing(dir.path()), old_output ? std::set<std::string>{"out.img"} : std::set<std::string>{});
        if (old_output) {
            EXPECT_EQ(load(out), old);
        }
    }
    // A device is written directly; a full one is reported.
    const run_result r = run_mkimage(kernel_args(TEST_KERNEL_ELF, "/dev/full"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mkimage: cannot write /dev/full: No space left on device\n");
}

// The new image replaces the old file whole and keeps its permissions; it
// is the image built from the kernel's bytes in memory.
TEST(MkImage, ReplacesTheOldImageWithTheImageBuiltInMemory) {
    scratch_dir dir;
    const std::string out = dir.path() / "out.img";
    store(out, bytes(1 << 20, 'o'));
    chmod(out.c_str(), 0640);
    const run_result r = run_mkimage(kernel_args(TEST_KERNEL_ELF, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out.img"});
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const imagebuilder::elf_file entry(load(HEAD_ELF), HEAD_ELF), stub(load(STUB_ELF), STUB_ELF);
    const auto built = imagebuilder::build_kernel_image(entry, stub, load(TEST_KERNEL_ELF), "kernel");
    EXPECT_EQ(built.refusal, "");
    EXPECT_EQ(built.image.file, load(out));
    const auto refused = imagebuilder::build_kernel_image(entry, stub, bytes(100, 0), "kernel");
    EXPECT_EQ(refused.refusal, "kernel: not an ELF file (bad magic)");
    EXPECT_TRUE(refused.image.file.empty());
}

// Relocations that name no address of the kernel are left out of the list,
// so that nothing adds the load delta to the words they fill: an absolute
// symbol outside the kernel (a constant), a weak symbol left undefined (the
// linker wrote 0, and a relocated word would tell the kernel the symbol is
// there) and symbol index 0 (no symbol at all).
TEST(MkImage, RelocationsNamingNoKernelAddressAreNotListed) {
    struct unlisted_case {
        const char* name;
        void (*change)(bytes& e, Elf32_Rel& rel);
    };
    const unlisted_case cases[] = {
        {"absolute symbol outside the kernel",
         [](bytes& e, Elf32_Rel& rel) {
             Elf32_Sym& sym = symbol(e, ELF32_R_SYM(rel.r_info));
             sym.st_shndx = SHN_ABS;
             sym.st_value = 0x1234;
         }},
        {"undefined weak symbol",
         [](bytes& e, Elf32_Rel& rel) {
             Elf32_Sym& sym = symbol(e, ELF32_R_SYM(rel.r_info));
             sym.st_info = ELF32_ST_INFO(STB_WEAK, STT_NOTYPE);
             sym.st_shndx = SHN_UNDEF;
             sym.st_value = 0;
             const Elf32_Shdr& text = section(e, ".text");
             std::memset(e.data() + text.sh_offset + (rel.r_offset - text.sh_addr), 0, 4);
         }},
        {"symbol index 0", [](bytes&, Elf32_Rel& rel) { rel.r_info = ELF32_R_INFO(0, R_386_32); }},
    };
    for (const unlisted_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes e = load(TEST_KERNEL_ELF);
        Elf32_Rel& rel = relocation(e, ".rel.text", R_386_32);
        const uint32_t word = rel.r_offset;
        auto listed = [&](const bytes& k) {
            const auto l = imagebuilder::analyse_kernel(imagebuilder::elf_file(k, "kernel"));
            return std::binary_search(l.relocations.begin(), l.relocations.end(), word);
        };
        ASSERT_TRUE(listed(e));
        c.change(e, rel);
        EXPECT_FALSE(listed(e));
    }
}

}  // namespace
