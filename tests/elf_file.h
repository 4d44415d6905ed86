// Reads what a host can learn from a 64-bit ELF shared library without
// loading it: the bytes of a named section and the symbols the library
// defines for others (the dynamic symbol table).
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The constructor copies the whole file into memory, and each query then parses that copy afresh.
// Both public queries go through find(), which reloads the section header table into headers_ and
// looks a section up by name. A file that can't be read or isn't 64-bit ELF leaves the copy empty,
// and the queries then return empty results.
class ElfFile {
public:
    explicit ElfFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
            bytes_[EI_CLASS] != ELFCLASS64)
            bytes_.clear();
    }
    bool valid() const { return !bytes_.empty(); }

    // The contents of the section called name; empty when there is none.
    std::vector<unsigned char> section(const char* name) const
    {
        const Elf64_Shdr* s = find(name);
        // SHT_NOBITS sections such as .bss have a size but no bytes in the file, so there is
        // nothing to copy.
        if (!s || s->sh_type == SHT_NOBITS || s->sh_offset + s->sh_size > bytes_.size()) return {};
        return std::vector<unsigned char>(bytes_.begin() + (long)s->sh_offset,
                                          bytes_.begin() + (long)(s->sh_offset + s->sh_size));
    }

    // Names of the global and weak symbols the library defines for others.
    std::vector<std::string> exported_symbols() const
    {
        std::vector<std::string> names;
        const Elf64_Shdr* dynsym = find(".dynsym");
        // sh_link of a symbol table is the index of its string table; headers_ is already filled
        // here by the find() above.
        if (!dynsym || dynsym->sh_link >= headers_.size()) return names;
        const Elf64_Shdr& strtab = headers_[dynsym->sh_link];
        const std::size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 0; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes_.data() + dynsym->sh_offset + i * sizeof sym, sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
            // Undefined entries are the library's own imports, and symbol 0 is always one; hidden
            // and internal symbols can't be bound from outside.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                (vis != STV_DEFAULT && vis != STV_PROTECTED))
                continue;
            names.emplace_back(reinterpret_cast<const char*>(bytes_.data() + strtab.sh_offset + sym.st_name));
        }
        return names;
    }

private:
    // Needs a valid() file, since it copies the ELF header unconditionally. A table running past
    // the end of the file gives an empty list, which find() turns into "not found".
    std::vector<Elf64_Shdr> headers() const
    {
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes_.data(), sizeof eh);
        std::vector<Elf64_Shdr> hs(eh.e_shnum);
        if (eh.e_shoff + (std::size_t)eh.e_shnum * sizeof(Elf64_Shdr) > bytes_.size()) return {};
        std::memcpy(hs.data(), bytes_.data() + eh.e_shoff, hs.size() * sizeof(Elf64_Shdr));
        return hs;
    }
    // The result points into headers_, so it holds only until the next find() refills that vector.
    const Elf64_Shdr* find(const char* name) const
    {
        if (!valid()) return nullptr;
        headers_ = headers();
        Elf64_Ehdr eh;
        std::memcpy(&eh, bytes_.data(), sizeof eh);
        if (eh.e_shstrndx >= headers_.size()) return nullptr;
        const Elf64_Shdr& names = headers_[eh.e_shstrndx];
        for (const Elf64_Shdr& s : headers_)
            if (std::strcmp(reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + s.sh_name), name) == 0)
                return &s;
        return nullptr;
    }

    std::vector<unsigned char> bytes_;
    // Mutable because the const queries refill it through find(); calls on one object from several
    // threads therefore need a lock.
    mutable std::vector<Elf64_Shdr> headers_;
};
