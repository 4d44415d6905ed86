/*
 * Opens an effect plug-in in steps, each of which must succeed before the next: the registration
 * data is read straight from the ELF file and decoded, the library is loaded, the entry point is
 * looked up under the decoded name, and the plug-in registers itself through a callback. The
 * callback's answer must then agree with the decoded data. A failed check leaves the constructor
 * as an AppError that carries the plug-in's path.
 */
#include "app/plugin_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/app_error.h"

namespace velnor {

namespace {

// Taking a reference to an array of five chars admits only literals of four characters and their
// terminator; a key of another length does not compile.
constexpr std::uint32_t fourcc(const char (&s)[5]) { return PF_FourCC(s); }

// The bytes of a named section of a 64-bit little-endian ELF file; empty
// when the file is no such ELF file or has no such section.
std::vector<unsigned char> elf_section(const std::string& path, const char* name)
{
    // A file that cannot be opened gives no bytes here, so it fails the size test below and ends
    // as an empty result.
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size test comes first: the comparisons after it read inside the header.
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB)
        return {};
    // Copied out rather than cast in place, since the byte buffer promises no alignment for the
    // header's fields.
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    // A section count of 0 is refused here too, because no name-table index lies below it;
    // sh[e_shstrndx] therefore exists.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + (std::uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > bytes.size() || eh.e_shstrndx >= eh.e_shnum)
        return {};
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), bytes.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sh[eh.e_shstrndx];
    for (const Elf64_Shdr& s : sh) {
        if (names.sh_offset + s.sh_name >= bytes.size()) continue;
        const char* n = reinterpret_cast<const char*>(bytes.data() + names.sh_offset + s.sh_name);
        const std::size_t room = bytes.size() - (names.sh_offset + s.sh_name);
        // A length equal to the room left means that no terminator was found, so strcmp runs only
        // on a name that ends inside the buffer.
        if (strnlen(n, room) == room || std::strcmp(n, name) != 0) continue;
        // A SHT_NOBITS section takes up no bytes in the file, so there is nothing to return for
        // it.
        if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > bytes.size()) return {};
        return std::vector<unsigned char>(bytes.begin() + (long)s.sh_offset,
                                          bytes.begin() + (long)(s.sh_offset + s.sh_size));
    }
    return {};
}

// A cursor over the section's bytes. It keeps a reference to the vector, which must outlive it,
// and a read past the end throws instead of returning a partial value.
class Reader {
public:
    Reader(const std::vector<unsigned char>& b, const std::string& where) : b_(b), where_(where) {}
    std::uint32_t word()
    {
        need(4);
        // Lowest byte first: 78 56 34 12 gives 0x12345678. Each byte is widened before the shift,
        // as a byte of 0x80 or more shifted by 24 would not fit an int.
        std::uint32_t v = (std::uint32_t)b_[at_] | (std::uint32_t)b_[at_ + 1] << 8 | (std::uint32_t)b_[at_ + 2] << 16 |
                          (std::uint32_t)b_[at_ + 3] << 24;
        at_ += 4;
        return v;
    }
    std::vector<unsigned char> bytes(std::uint32_t n)
    {
        need(n);
        std::vector<unsigned char> v(b_.begin() + (long)at_, b_.begin() + (long)(at_ + n));
        at_ += n;
        // Data is padded to a multiple of four counted from the section's start: 5 bytes read at
        // offset 28 end at 33, and the next read starts at 36.
        at_ = (at_ + 3) & ~(std::size_t)3;
        return v;
    }
    [[noreturn]] void bad(const std::string& what) const
    {
        throw AppError("plug-in " + where_ + ": registration data (.pipl) " + what);
    }

private:
    // The padding after the last property may carry at_ past the end; that is an error only if
    // something more is read.
    void need(std::size_t n) const
    {
        if (at_ + n > b_.size()) bad("is cut short");
    }
    const std::vector<unsigned char>& b_;
    std::string where_;
    std::size_t at_ = 0;
};

// The first byte is the length and the text follows: 3, 'a', 'b', 'c', 0 gives "abc". Bytes after
// the counted ones are ignored.
std::string counted_string(const std::vector<unsigned char>& d, Reader& r)
{
    if (d.empty() || d[0] + 1u > d.size()) r.bad("has a malformed string");
    return std::string(d.begin() + 1, d.begin() + 1 + d[0]);
}

std::string zero_string(const std::vector<unsigned char>& d, Reader& r)
{
    const auto end = std::find(d.begin(), d.end(), (unsigned char)0);
    if (end == d.end()) r.bad("has an unterminated entry-point name");
    return std::string(d.begin(), end);
}

std::uint32_t word_of(const std::vector<unsigned char>& d, Reader& r)
{
    if (d.size() != 4) r.bad("has a property of the wrong length");
    return (std::uint32_t)d[0] | (std::uint32_t)d[1] << 8 | (std::uint32_t)d[2] << 16 | (std::uint32_t)d[3] << 24;
}

Pipl read_pipl(const std::string& path)
{
    const std::vector<unsigned char> bytes = elf_section(path, ".pipl");
    if (bytes.empty()) throw AppError("plug-in " + path + ": no registration data (no .pipl section)");
    Reader r(bytes, path);
    // The || operands run from left to right, so the three words are consumed in file order;
    // swapping them would compare the wrong words.
    if (r.word() != fourcc("PiPL") || r.word() != 16000 || r.word() != 1033) r.bad("has no PiPL resource 16000");
    if (r.word() != 1) r.bad("has an unknown list version");
    const std::uint32_t count = r.word();
    if (count == 0 || count > 64) r.bad("has an implausible property count");
    Pipl p;
    p.properties = (int)count;
    // These tell a property that is absent from one whose value is zero or empty.
    bool haveKind = false, haveCode = false, haveMatch = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (r.word() != fourcc("8BIM")) r.bad("has a property of an unknown vendor");
        const std::uint32_t key = r.word();
        r.word(); // id
        const std::uint32_t length = r.word();
        // The data is consumed before the key is looked at, so an unknown key is skipped and the
        // next property is still found. A key that comes twice keeps its last value.
        const std::vector<unsigned char> d = r.bytes(length);
        if (key == fourcc("kind"))
            p.kind = word_of(d, r), haveKind = true;
        else if (key == fourcc("name"))
            p.name = counted_string(d, r);
        else if (key == fourcc("catg"))
            p.category = counted_string(d, r);
        else if (key == fourcc("8664"))
            p.entryPoint = zero_string(d, r), haveCode = true;
        else if (key == fourcc("ePVR"))
            p.piplVersion = word_of(d, r);
        else if (key == fourcc("eSVR"))
            p.specVersion = word_of(d, r);
        else if (key == fourcc("eVER"))
            p.effectVersion = word_of(d, r);
        else if (key == fourcc("eINF"))
            p.infoFlags = word_of(d, r);
        else if (key == fourcc("eGLO"))
            p.outFlags = word_of(d, r);
        else if (key == fourcc("eGL2"))
            p.outFlags2 = word_of(d, r);
        else if (key == fourcc("eMNA"))
            p.matchName = counted_string(d, r), haveMatch = true;
        else if (key == fourcc("aeFL"))
            p.reservedInfo = word_of(d, r);
        else if (key == fourcc("eURL"))
            p.supportUrl = counted_string(d, r);
    }
    if (!haveKind || p.kind != PF_Kind_AEEffect) r.bad("does not describe an effect");
    if (!haveCode || p.entryPoint.empty()) r.bad("names no 64-bit entry point");
    if (!haveMatch || p.matchName.empty()) r.bad("has no match name");
    // The major version is the upper half: 0x00020001 >> 16 is 2. Without an "ePVR" property the
    // version stays 0 and is refused here as well.
    if ((p.piplVersion >> 16) != 2) r.bad("has an unsupported PiPL version");
    return p;
}

// Runs inside the constructor's call to the data entry function, with data pointing at reg_. The
// strings are copied, a null one as empty, so nothing depends on the plug-in's memory afterwards.
PF_Err registration_callback(void* data, const char* name, const char* matchName, const char* category,
                             const char* entryPoint, std::uint32_t kind, std::int32_t major, std::int32_t minor,
                             std::int32_t reserved, const char* url)
{
    Registration& r = *static_cast<Registration*>(data);
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    r.name = text(name);
    r.matchName = text(matchName);
    r.category = text(category);
    r.entryPoint = text(entryPoint);
    r.supportUrl = text(url);
    r.kind = kind;
    r.specMajor = major;
    r.specMinor = minor;
    r.reservedInfo = reserved;
    ++r.calls;
    return PF_Err_NONE;
}

// Refuses each suite the plug-in asks for during registration: the result pointer is nulled and
// the code is non-zero.
SPErr no_suite(const char*, std::int32_t, const void** suite)
{
    *suite = nullptr;
    return 1;
}
SPErr no_release(const char*, std::int32_t) { return 0; }

} // namespace

// Unpacks the bit fields from the top: major, four bits each for minor and bug-fix number, two for
// the stage, nine for the build. 558593 is 1<<19 | 1<<15 | 3<<9 | 1 and gives "1.1.0 release build
// 1".
std::string version_text(std::uint32_t w)
{
    static const char* kStages[] = {"develop", "alpha", "beta", "release"};
    return std::to_string(w >> 19) + "." + std::to_string((w >> 15) & 15) + "." + std::to_string((w >> 11) & 15) + " " +
           kStages[(w >> 9) & 3] + " build " + std::to_string(w & 511);
}

std::string default_plugin_path()
{
    // When the link cannot be read, the current directory stands in for the program's.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::current_path() : self.parent_path();
    return (dir / "libvelnor.so").string();
}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw AppError("plug-in " + path + " not found (build it, or name it with --plugin PATH)");
    // Done before dlopen, which runs the library's initialisers: a file without valid registration
    // data is refused before its code runs.
    pipl_ = read_pipl(path);
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a render;
    // RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded later.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* e = dlerror();
        throw AppError("plug-in " + path + " cannot be loaded: " + (e ? e : "unknown error"));
    }
    entry_ = reinterpret_cast<PF_EffectMainPtr>(dlsym(library_, pipl_.entryPoint.c_str()));
    if (!entry_)
        throw AppError("plug-in " + path + " has no entry point \"" + pipl_.entryPoint +
                       "\" that its registration names");
    auto dataEntry = reinterpret_cast<PF_PluginDataEntryFunction2Ptr>(dlsym(library_, "PluginDataEntryFunction2"));
    if (!dataEntry) throw AppError("plug-in " + path + " has no PluginDataEntryFunction2");
    // Static, so the address handed to the plug-in stays valid after the constructor returns.
    static const SPBasicSuite basic = {no_suite, no_release};
    const PF_Err err = dataEntry(&reg_, registration_callback, &basic, "velnor", "1.1.0");
    // Success without a callback is refused, and so is more than one call, where the last would
    // have overwritten the others.
    if (err != PF_Err_NONE || reg_.calls != 1)
        throw AppError("plug-in " + path + " did not register (error " + std::to_string(err) + ")");
    if (reg_.matchName != pipl_.matchName || reg_.name != pipl_.name || reg_.entryPoint != pipl_.entryPoint ||
        reg_.kind != pipl_.kind)
        throw AppError("plug-in " + path + ": its registration does not match its registration data (.pipl)");
}

PluginLibrary::~PluginLibrary()
{
    // The library stays mapped until the process ends: the effect's worker
    // threads and process-wide objects are torn down at unload, which must
    // not race with the host's own exit.
}

} // namespace velnor
