#include "imagebuilder/elf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace imagebuilder {

elf_file::elf_file(std::vector<uint8_t> bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
    if (bytes_.size() < SELFMAG || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
        throw build_error(what_ + ": not an ELF file (bad magic)");
    ehdr_ = read<Elf32_Ehdr>(0, "the ELF header");
    if (bytes_[EI_CLASS] != ELFCLASS32) throw build_error(what_ + ": not a 32-bit ELF file (ELF class)");
    if (bytes_[EI_DATA] != ELFDATA2LSB) throw build_error(what_ + ": not a little-endian ELF file");
    if (ehdr_.e_machine != EM_386) throw build_error(what_ + ": not an i386 ELF file (machine)");
    if (ehdr_.e_phnum && ehdr_.e_phentsize != sizeof(Elf32_Phdr))
        throw build_error(what_ + ": unexpected program header size");
    for (unsigned i = 0; i < ehdr_.e_phnum; ++i)
        phdrs_.push_back(read<Elf32_Phdr>(uint64_t{ehdr_.e_phoff} + uint64_t{i} * sizeof(Elf32_Phdr),
                                          "the program header table"));
    if (ehdr_.e_shnum && ehdr_.e_shentsize != sizeof(Elf32_Shdr))
        throw build_error(what_ + ": unexpected section header size");
    for (unsigned i = 0; i < ehdr_.e_shnum; ++i)
        shdrs_.push_back(read<Elf32_Shdr>(uint64_t{ehdr_.e_shoff} + uint64_t{i} * sizeof(Elf32_Shdr),
                                          "the section header table"));
    if (ehdr_.e_shstrndx != SHN_UNDEF) {
        const std::string n = "the section-name table (section " + std::to_string(ehdr_.e_shstrndx) + ")";
        if (ehdr_.e_shstrndx >= shdrs_.size()) throw build_error(what_ + ": " + n + " does not exist");
        const Elf32_Shdr& names = shdrs_[ehdr_.e_shstrndx];
        if (names.sh_type != SHT_STRTAB) throw build_error(what_ + ": " + n + " is not a string table");
        bytes_at(names.sh_offset, names.sh_size, n);
        names_ = &names;
    }
    for (const auto& s : shdrs_)
        if (s.sh_type != SHT_NOBITS) bytes_at(s.sh_offset, s.sh_size, section_name(s));
}

const uint8_t* elf_file::bytes_at(uint64_t offset, uint64_t n, std::string_view part) const {
    if (offset > bytes_.size() || n > bytes_.size() - offset)
        throw build_error(what_ + ": " + std::string(part) + " lies outside the file");
    return bytes_.data() + offset;
}

const uint8_t* elf_file::contents(const Elf32_Shdr& s) const {
    if (s.sh_type == SHT_NOBITS) throw build_error(what_ + ": " + section_name(s) + " has no contents in the file");
    // The constructor has refused every section whose contents lie outside.
    return bytes_at(s.sh_offset, s.sh_size, "a section");
}

void elf_file::refuse_entry(const Elf32_Shdr& table, uint32_t index) const {
    throw build_error(what_ + ": " + section_name(table) + " has no entry " + std::to_string(index));
}

std::optional<std::string> elf_file::string_at(const Elf32_Shdr& strtab, uint32_t offset) const {
    if (offset >= strtab.sh_size) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(contents(strtab)) + offset;
    const void* end = std::memchr(p, 0, strtab.sh_size - offset);
    if (!end) return std::nullopt;
    return std::string(p, static_cast<const char*>(end));
}

namespace {

// A name that a one-line message can show as it is.
bool printable(const std::optional<std::string>& n) {
    return n && !n->empty() && std::all_of(n->begin(), n->end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::string elf_file::section_name(const Elf32_Shdr& s) const {
    if (names_)
        if (auto n = string_at(*names_, s.sh_name); printable(n)) return *n;
    return "section " + std::to_string(index_of(s));
}

const Elf32_Shdr* elf_file::section(const std::string& name) const {
    if (names_)
        for (const auto& s : shdrs_)
            if (string_at(*names_, s.sh_name) == name) return &s;
    return nullptr;
}

const Elf32_Shdr& elf_file::linked_strings(const Elf32_Shdr& table) const {
    if (table.sh_link >= shdrs_.size() || shdrs_[table.sh_link].sh_type != SHT_STRTAB)
        throw build_error(what_ + ": " + section_name(table) + " is not linked to a string table");
    return shdrs_[table.sh_link];
}

Elf32_Sym elf_file::symbol_at(const Elf32_Shdr& symtab, uint32_t index) const {
    return table_entry<Elf32_Sym>(symtab, index);
}

std::string elf_file::symbol_name(const Elf32_Shdr& symtab, uint32_t index) const {
    if (auto n = string_at(linked_strings(symtab), symbol_at(symtab, index).st_name); printable(n)) return *n;
    return "symbol " + std::to_string(index);
}

std::optional<uint32_t> elf_file::symbol(const std::string& name) const {
    for (const auto& s : shdrs_) {
        if (s.sh_type != SHT_SYMTAB) continue;
        const Elf32_Shdr& strtab = linked_strings(s);
        for (uint32_t i = 1; i < s.sh_size / sizeof(Elf32_Sym); ++i) {
            const Elf32_Sym sym = symbol_at(s, i);
            if (sym.st_shndx != SHN_UNDEF && string_at(strtab, sym.st_name) == name) return sym.st_value;
        }
    }
    return std::nullopt;
}

namespace {

[[noreturn]] void refuse_io(const char* verb, const std::string& path, int error) {
    throw build_error(std::string("cannot ") + verb + " " + path + ": " + std::strerror(error));
}

// Closes the descriptor on every way out.
struct descriptor {
    int fd;
    explicit descriptor(int f) : fd(f) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now, reporting whether the close succeeded.
    bool close() {
        const int r = ::close(fd);
        fd = -1;
        return r == 0;
    }
};

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    descriptor d(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (d.fd < 0) refuse_io("read", path, errno);
    struct stat st;
    if (::fstat(d.fd, &st) != 0) refuse_io("read", path, errno);
    if (!S_ISREG(st.st_mode)) throw build_error(path + ": not a regular file");
    if (static_cast<uint64_t>(st.st_size) > max_input_size)
        throw build_error(path + ": larger than " + std::to_string(max_input_size >> 20) + " MiB, the most an input may be");
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    for (size_t done = 0; done < out.size();) {
        const ssize_t n = ::read(d.fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse_io("read", path, errno);
        if (n == 0) throw build_error(path + ": the file shrank while it was read");
        done += static_cast<size_t>(n);
    }
    return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        descriptor d(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (d.fd < 0 || !write_all(d.fd, bytes) || !d.close()) refuse_io("write", path, errno);
        return;
    }
    // Through a symbolic link, the file it names is replaced.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string temporary = target + ".XXXXXX";
    descriptor d(::mkstemp(temporary.data()));
    if (d.fd < 0) refuse_io("write", path, errno);
    if (::fchmod(d.fd, mode) != 0 || !write_all(d.fd, bytes) || ::fsync(d.fd) != 0 || !d.close() ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        refuse_io("write", path, error);
    }
}

}  // namespace imagebuilder
