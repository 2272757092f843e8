// A read-only view of an ELF32 file held in memory. Every read of the file's
// bytes goes through `bytes_at`, which refuses a range outside the file.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imagebuilder {

// Every input the builder refuses ends in this, with a message naming why.
struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most an input file may hold: the image's payload decodes to the whole
// kernel file, and the image's memory may not exceed 512 MiB.
constexpr uint64_t max_input_size = 0x20000000;

class elf_file {
public:
    // Checks the identification, that the header tables and every section
    // with contents lie inside the file, and the section-name table; `what`
    // names the file in messages.
    elf_file(std::vector<uint8_t> bytes, std::string what);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const Elf32_Ehdr& header() const { return ehdr_; }
    const std::vector<Elf32_Phdr>& segments() const { return phdrs_; }
    const std::vector<Elf32_Shdr>& sections() const { return shdrs_; }
    const std::string& what() const { return what_; }

    // The `n` bytes at `offset`; refused, naming `part`, unless they lie
    // inside the file.
    const uint8_t* bytes_at(uint64_t offset, uint64_t n, std::string_view part) const;
    template <typename T>
    T read(uint64_t offset, std::string_view part) const {
        T v;
        std::memcpy(&v, bytes_at(offset, sizeof(T), part), sizeof(T));
        return v;
    }
    // A section's bytes in the file (refused for a section without any).
    const uint8_t* contents(const Elf32_Shdr& s) const;
    // Entry `index` of a table section of T entries; refused past its end.
    template <typename T>
    T table_entry(const Elf32_Shdr& table, uint32_t index) const {
        const uint64_t at = uint64_t{index} * sizeof(T);
        if (at + sizeof(T) > table.sh_size) refuse_entry(table, index);
        T v;
        std::memcpy(&v, contents(table) + at, sizeof(T));
        return v;
    }
    // The section's name, or "section N" when the name table gives it none
    // that ends inside the table and is printable on one line.
    std::string section_name(const Elf32_Shdr& s) const;
    // The section whose name is exactly `name`.
    const Elf32_Shdr* section(const std::string& name) const;
    uint32_t index_of(const Elf32_Shdr& s) const { return static_cast<uint32_t>(&s - shdrs_.data()); }
    // The value of a defined symbol of the symbol tables.
    std::optional<uint32_t> symbol(const std::string& name) const;
    // Entry `index` of `symtab`, a symbol table; refused when it has none.
    Elf32_Sym symbol_at(const Elf32_Shdr& symtab, uint32_t index) const;
    // The symbol's name, or "symbol N" when its string table gives none
    // (as for section names).
    std::string symbol_name(const Elf32_Shdr& symtab, uint32_t index) const;
    // The string table linked to `table`; refused unless there is one.
    const Elf32_Shdr& linked_strings(const Elf32_Shdr& table) const;

private:
    [[noreturn]] void refuse_entry(const Elf32_Shdr& table, uint32_t index) const;
    std::optional<std::string> string_at(const Elf32_Shdr& strtab, uint32_t offset) const;

    std::vector<uint8_t> bytes_;
    std::string what_;
    Elf32_Ehdr ehdr_{};
    std::vector<Elf32_Phdr> phdrs_;
    std::vector<Elf32_Shdr> shdrs_;
    const Elf32_Shdr* names_ = nullptr;  // the section-name table, if any
};

// The whole of a regular file of at most max_input_size bytes.
std::vector<uint8_t> read_file(const std::string& path);
// Writes a new file beside `path` and renames it into place once complete,
// so that `path` holds either its old contents or all of `bytes`. A target
// that exists and is no regular file (a device, a pipe) is written directly.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace imagebuilder
