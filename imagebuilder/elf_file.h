// A read-only view of an ELF32 file held in memory.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace imagebuilder {

// Every input the builder refuses ends in this, with a message naming why.
struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class elf_file {
public:
    // Checks the identification and that the header tables lie inside the
    // file; `what` names the file in messages.
    elf_file(std::vector<uint8_t> bytes, std::string what);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const Elf32_Ehdr& header() const { return ehdr_; }
    const std::vector<Elf32_Phdr>& segments() const { return phdrs_; }
    const std::vector<Elf32_Shdr>& sections() const { return shdrs_; }
    std::string section_name(const Elf32_Shdr& s) const;
    const Elf32_Shdr* section(const std::string& name) const;
    // The value of a symbol of the symbol table, if it is defined.
    std::optional<uint32_t> symbol(const std::string& name) const;
    // The symbol table entry `index` of the table linked to a relocation section.
    Elf32_Sym symbol_at(const Elf32_Shdr& symtab, uint32_t index) const;
    const std::string& what() const { return what_; }

    template <typename T>
    T read(uint64_t offset) const {
        if (offset + sizeof(T) > bytes_.size()) throw build_error(what_ + ": truncated ELF data");
        T v;
        std::memcpy(&v, bytes_.data() + offset, sizeof(T));
        return v;
    }

private:
    std::vector<uint8_t> bytes_;
    std::string what_;
    Elf32_Ehdr ehdr_{};
    std::vector<Elf32_Phdr> phdrs_;
    std::vector<Elf32_Shdr> shdrs_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace imagebuilder
