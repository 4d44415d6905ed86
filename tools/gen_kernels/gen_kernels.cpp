// Writes the per-backend kernel entry points from the one kernel list.
//
//   gen_kernels KERNEL_DIR OUT_DIR
//
// KERNEL_DIR holds kernel_list.txt, vn_types.h, vn_body.h with the body parts
// it includes, and the preludes.
// OUT_DIR receives:
//   vn_kernel_ids.h        VN_K_* ids and VN_KERNEL_COUNT, for the host code
//   vn_kernel_names.cpp    kernel-id -> entry name, buffer count and access
//   vn_cpu_handlers.inc    one CPU handler per kernel and the plain table
//   vn_opencl_program.cl   OpenCL prelude + header + body + entries
//   vn_opencl_program.cpp  the same text, embedded
//   vn_cuda_kernels.cu     CUDA prelude + header + body + entries (PTX input)
//   vn_metal_program.cpp   Metal source text, embedded
// With --embed-ptx it checks the built PTX against the kernel list and
// embeds it with the parameter-block size its entries take; with --no-ptx it
// writes the empty program of a build without a CUDA compiler.
// Files are rewritten only when their content changes, so a rebuild after an
// unrelated edit recompiles nothing.
//
// The list is checked against the kernel source before anything is written:
// ids run from 0 without a gap, every body is defined once with exactly the
// buffers the list names (read-only ones as CGLOBAL, written ones as
// GLOBAL), every kernel the source defines has an id, and no kernel takes
// more buffers than the launch interface carries (VN_MAX_BUFFERS of
// vn_types.h). Any disagreement fails the build.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Buffer {
    std::string name;
    bool written = false;
};

struct Kernel {
    int id = -1;
    std::string body;
    std::vector<Buffer> buffers;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const std::string& path, const std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream s;
        s << in.rdbuf();
        if (s.str() == text) return;
    }
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("write failed: " + path);
}

// The kernel body as one text: vn_body.h with every line
// '#include "kernels/PART"' replaced by the part it names, in order. A part
// may not include another part, so the order in vn_body.h is the only one.
std::string read_body(const std::string& kdir)
{
    const std::string key = "#include \"kernels/";
    std::istringstream in(read_file(kdir + "/vn_body.h"));
    std::string line, text;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) {
            text += line + "\n";
            continue;
        }
        const auto end = line.find('"', key.size());
        if (end == std::string::npos) throw std::runtime_error("vn_body.h: unterminated include: " + line);
        const std::string part = line.substr(key.size(), end - key.size());
        if (!seen.insert(part).second) throw std::runtime_error("vn_body.h includes " + part + " twice");
        const std::string partText = read_file(kdir + "/" + part);
        if (partText.find(key) != std::string::npos)
            throw std::runtime_error(part + ": a body part may not include another part");
        text += partText;
        if (!partText.empty() && partText.back() != '\n') text += "\n";
    }
    return text;
}

// The value of "#define NAME <integer>" in a header's text.
int defined_int(const std::string& text, const std::string& name, const std::string& file)
{
    const std::string key = "#define " + name + " ";
    const auto at = text.find(key);
    if (at == std::string::npos) throw std::runtime_error(file + " does not define " + name);
    try {
        return std::stoi(text.substr(at + key.size(), 16));
    } catch (const std::exception&) {
        throw std::runtime_error(file + ": " + name + " is not an integer");
    }
}

std::vector<Kernel> read_list(const std::string& path, int maxBuffers)
{
    std::istringstream in(read_file(path));
    std::string line;
    std::vector<Kernel> list;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string where = "kernel list line " + std::to_string(lineNo) + ": ";
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string idText;
        if (!(fields >> idText)) continue;
        Kernel k;
        std::size_t used = 0;
        try {
            k.id = std::stoi(idText, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != idText.size() || k.id < 0) throw std::runtime_error(where + "bad id " + idText);
        if (!(fields >> k.body) || k.body.compare(0, 2, "k_") != 0)
            throw std::runtime_error(where + "the body name must start with k_");
        std::string arg;
        while (fields >> arg) {
            auto colon = arg.find(':');
            if (colon == std::string::npos) throw std::runtime_error(where + "buffer without access: " + arg);
            std::string access = arg.substr(colon + 1);
            if (access != "R" && access != "W" && access != "RW")
                throw std::runtime_error(where + "unknown access " + access);
            k.buffers.push_back({arg.substr(0, colon), access != "R"});
        }
        if (k.buffers.empty() || (int)k.buffers.size() > maxBuffers)
            throw std::runtime_error(where + k.body + " needs 1 to " + std::to_string(maxBuffers) + " buffers");
        list.push_back(k);
    }
    std::sort(list.begin(), list.end(), [](const Kernel& a, const Kernel& b) { return a.id < b.id; });
    std::set<std::string> bodies;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != (int)i)
            throw std::runtime_error("kernel list: ids must run from 0 without a gap or a repeat; " +
                                     std::string(list[i].id < (int)i ? "repeated" : "missing") + " id " +
                                     std::to_string(i));
        if (!bodies.insert(list[i].body).second) throw std::runtime_error("kernel list: " + list[i].body + " twice");
    }
    if (list.empty()) throw std::runtime_error("kernel list: no kernel");
    return list;
}

// Whitespace folded to single blanks and trimmed.
std::string folded(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (std::isspace((unsigned char)c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The parameter list of every "VN_FN void k_...(" definition in the body.
std::vector<std::pair<std::string, std::vector<std::string>>> kernel_definitions(const std::string& body)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> defs;
    const std::string key = "VN_FN void k_";
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const auto nameStart = at + key.size() - 2;
        const auto open = body.find('(', nameStart);
        const auto close = body.find(')', open);
        if (open == std::string::npos || close == std::string::npos)
            throw std::runtime_error("kernel source: unterminated definition after " + body.substr(at, 40));
        std::vector<std::string> params;
        std::istringstream in(body.substr(open + 1, close - open - 1));
        std::string p;
        while (std::getline(in, p, ',')) params.push_back(folded(p));
        defs.push_back({folded(body.substr(nameStart, open - nameStart)), params});
    }
    return defs;
}

// Every listed kernel is defined exactly once with the list's buffers, and
// every defined kernel is listed.
void check_against_source(const std::vector<Kernel>& list, const std::string& body)
{
    const auto defs = kernel_definitions(body);
    for (const Kernel& k : list) {
        const auto n = std::count_if(defs.begin(), defs.end(), [&](const auto& d) { return d.first == k.body; });
        if (n != 1)
            throw std::runtime_error("kernel list: " + k.body + " is defined " + std::to_string(n) +
                                     " times in the kernel source");
        const auto& params =
            std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.first == k.body; })->second;
        std::vector<std::string> want = {"int gx", "int gy"};
        for (const Buffer& b : k.buffers) want.push_back((b.written ? "GLOBAL float* " : "CGLOBAL float* ") + b.name);
        want.push_back("VN_KP kp");
        if (params != want) {
            std::string w, got;
            for (const auto& s : want) w += (w.empty() ? "" : ", ") + s;
            for (const auto& s : params) got += (got.empty() ? "" : ", ") + s;
            throw std::runtime_error("kernel list and source disagree on " + k.body + ": the list gives (" + w +
                                     "), the source (" + got + ")");
        }
    }
    for (const auto& d : defs)
        if (std::none_of(list.begin(), list.end(), [&](const Kernel& k) { return k.body == d.first; }))
            throw std::runtime_error("kernel source defines " + d.first + ", which the kernel list has no id for");
}

std::string upper(std::string s)
{
    for (char& c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

// "k_load_bgra" -> "VN_K_LOAD_BGRA".
std::string id_name(const Kernel& k) { return "VN_K_" + upper(k.body.substr(2)); }

// The text as a char array initializer: no compiler limit on string literal
// length applies, and any byte survives.
std::string embed(const std::string& symbol, const std::string& text)
{
    std::ostringstream o;
    o << "// Generated by gen_kernels. Do not edit.\n#include <cstddef>\n";
    o << "extern const char " << symbol << "[] = {\n";
    for (size_t i = 0; i < text.size(); ++i) {
        o << (int)(unsigned char)text[i] << ',';
        if (i % 24 == 23) o << '\n';
    }
    o << "0};\nextern const std::size_t " << symbol << "_size = " << text.size() << ";\n";
    return o.str();
}

std::string ids_header(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "/* Generated by gen_kernels from kernels/kernel_list.txt. Do not edit. */\n";
    o << "#ifndef VN_KERNEL_IDS_H\n#define VN_KERNEL_IDS_H\n\n";
    o << "/* Kernel ids: the index of a backend launch and of every per-kernel table. */\n";
    for (const Kernel& k : list) o << "#define " << id_name(k) << " " << k.id << "\n";
    o << "#define VN_KERNEL_COUNT " << list.size() << "\n\n#endif /* VN_KERNEL_IDS_H */\n";
    return o.str();
}

std::string names_table(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "// Generated by gen_kernels. Do not edit.\n";
    o << "#include \"kernels/kernel_names.h\"\n#include \"kernels/vn_types.h\"\n\n";
    o << "static const VNKernelInfo kKernels[VN_KERNEL_COUNT] = {\n";
    for (const Kernel& k : list) {
        unsigned written = 0;
        for (size_t i = 0; i < k.buffers.size(); ++i)
            if (k.buffers[i].written) written |= 1u << i;
        o << "    {\"vnk_" << k.body << "\", " << k.buffers.size() << ", 0x" << std::hex << written << std::dec
          << "u}, // " << id_name(k) << "\n";
    }
    o << "};\n\n";
    o << "const VNKernelInfo* vn_kernel_info(int id)\n{\n";
    o << "    return id >= 0 && id < VN_KERNEL_COUNT ? &kKernels[id] : nullptr;\n}\n\n";
    o << "const char* vn_kernel_entry_name(int id)\n{\n";
    o << "    const VNKernelInfo* k = vn_kernel_info(id);\n";
    o << "    return k ? k->entry : \"vnk_unknown\";\n}\n\n";
    o << "bool vn_kernel_available(int id) { return vn_kernel_info(id) != nullptr; }\n";
    return o.str();
}

std::string cpu_handlers(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "// Generated by gen_kernels. Do not edit.\n";
    o << "// One handler per kernel: loops over a rectangle of the grid, rows outer.\n\n";
    for (const auto& k : list) {
        o << "static void vnh_" << k.body
          << "(int y0, int y1, int x0, int x1, void* const* bufs, const VNKP* kp)\n{\n";
        for (size_t i = 0; i < k.buffers.size(); ++i)
            o << "    " << (k.buffers[i].written ? "float* " : "const float* ") << "a" << i << " = ("
              << (k.buffers[i].written ? "float*" : "const float*") << ")bufs[" << i << "];\n";
        o << "    for (int gy = y0; gy < y1; ++gy)\n        for (int gx = x0; gx < x1; ++gx)\n";
        o << "            " << k.body << "(gx, gy";
        for (size_t i = 0; i < k.buffers.size(); ++i) o << ", a" << i;
        o << ", *kp);\n}\n\n";
    }
    o << "static const KernelHandler kPlainHandlers[VN_KERNEL_COUNT] = {\n";
    for (const auto& k : list) o << "    vnh_" << k.body << ", // " << id_name(k) << "\n";
    o << "};\n";
    return o.str();
}

std::string opencl_entries(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "\n/* Entry points, generated by gen_kernels. */\n";
    for (const auto& k : list) {
        o << "__kernel void vnk_" << k.body << "(";
        for (size_t i = 0; i < k.buffers.size(); ++i)
            o << (k.buffers[i].written ? "__global float* a" : "__global const float* a") << i << ", ";
        o << "VNKP kp)\n{\n    " << k.body << "((int)get_global_id(0), (int)get_global_id(1)";
        for (size_t i = 0; i < k.buffers.size(); ++i) o << ", a" << i;
        o << ", kp);\n}\n";
    }
    return o.str();
}

std::string cuda_entries(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "\n/* Entry points, generated by gen_kernels. */\n";
    for (const auto& k : list) {
        o << "VN_GLOBAL_FN void vnk_" << k.body << "(";
        for (size_t i = 0; i < k.buffers.size(); ++i)
            o << (k.buffers[i].written ? "float* a" : "const float* a") << i << ", ";
        o << "VNKP kp)\n{\n    " << k.body << "(VN_GX, VN_GY";
        for (size_t i = 0; i < k.buffers.size(); ++i) o << ", a" << i;
        o << ", kp);\n}\n";
    }
    return o.str();
}

std::string metal_entries(const std::vector<Kernel>& list)
{
    std::ostringstream o;
    o << "\n/* Entry points, generated by gen_kernels. */\n";
    for (const auto& k : list) {
        o << "kernel void vnk_" << k.body << "(";
        size_t i = 0;
        for (; i < k.buffers.size(); ++i)
            o << (k.buffers[i].written ? "device float* a" : "const device float* a") << i << " [[buffer(" << i
              << ")]], ";
        o << "constant VNKP& kp [[buffer(" << i << ")]], uint2 gid [[thread_position_in_grid]])\n{\n    "
          << k.body << "((int)gid.x, (int)gid.y";
        for (size_t j = 0; j < k.buffers.size(); ++j) o << ", a" << j;
        o << ", kp);\n}\n";
    }
    return o.str();
}


// --- PTX of the CUDA build --------------------------------------------------

// The PTX a device would run must round every float operation on its own:
// no fused multiply-add (fma, or mad on a float type), no approximate
// division or square root, no flush of subnormals to zero.
void check_ptx_rounding(const std::string& ptx)
{
    std::istringstream in(ptx);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const auto comment = line.find("//");
        if (comment != std::string::npos) line.resize(comment);
        std::istringstream words(line);
        std::string op;
        if (!(words >> op)) continue;
        if (op[0] == '@') words >> op; // predicated instruction
        const bool floatOp = op.find(".f32") != std::string::npos || op.find(".f64") != std::string::npos ||
                             op.find(".f16") != std::string::npos;
        std::string fault;
        if (op.compare(0, 4, "fma.") == 0 || op == "fma")
            fault = "a fused multiply-add";
        else if (op.compare(0, 4, "mad.") == 0 && floatOp)
            fault = "a fused multiply-add";
        else if (op.find(".approx") != std::string::npos)
            fault = "an approximate operation";
        else if (op.find(".ftz") != std::string::npos)
            fault = "a flush-to-zero operation";
        if (!fault.empty())
            throw std::runtime_error("PTX line " + std::to_string(lineNo) + " holds " + fault + " (" + op +
                                     "): the kernels would not give the CPU's results");
    }
}

// The entry of kernel k takes one 64-bit pointer per listed buffer and then
// the parameter block by value; returns the block's size in bytes.
int ptx_entry_block_size(const std::string& ptx, const Kernel& k)
{
    const std::string entry = "vnk_" + k.body;
    const std::string key = ".entry " + entry + "(";
    const auto at = ptx.find(key);
    if (at == std::string::npos) throw std::runtime_error("PTX has no entry " + entry);
    if (ptx.find(key, at + 1) != std::string::npos) throw std::runtime_error("PTX has entry " + entry + " twice");
    const auto close = ptx.find(')', at);
    if (close == std::string::npos) throw std::runtime_error("PTX entry " + entry + " is not terminated");
    std::vector<std::string> params;
    std::istringstream in(ptx.substr(at + key.size(), close - at - key.size()));
    std::string p;
    while (std::getline(in, p, ',')) params.push_back(folded(p));
    const std::string where = "PTX entry " + entry + ": ";
    if (params.size() != k.buffers.size() + 1)
        throw std::runtime_error(where + std::to_string(params.size()) + " parameters, the kernel list gives " +
                                 std::to_string(k.buffers.size()) + " buffers and the parameter block");
    for (std::size_t i = 0; i < k.buffers.size(); ++i)
        if (params[i] != ".param .u64 " + entry + "_param_" + std::to_string(i))
            throw std::runtime_error(where + "parameter " + std::to_string(i) + " is not a 64-bit pointer: " +
                                     params[i]);
    const std::string block = ".param .align 4 .b8 " + entry + "_param_" + std::to_string(k.buffers.size()) + "[";
    const std::string& last = params.back();
    if (last.compare(0, block.size(), block) != 0 || last.back() != ']')
        throw std::runtime_error(where + "the parameter block is not a 4-byte aligned byte array: " + last);
    const std::string digits = last.substr(block.size(), last.size() - block.size() - 1);
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit((unsigned char)c); }))
        throw std::runtime_error(where + "unreadable parameter block size: " + last);
    return std::stoi(digits);
}

// The embedded PTX with the parameter-block size every entry agrees on.
std::string embed_ptx(const std::vector<Kernel>& list, const std::string& ptx)
{
    check_ptx_rounding(ptx);
    int size = -1;
    for (const Kernel& k : list) {
        const int s = ptx_entry_block_size(ptx, k);
        if (size >= 0 && s != size)
            throw std::runtime_error("PTX entries disagree on the parameter block size (" + std::to_string(size) +
                                     " and " + std::to_string(s) + " bytes)");
        size = s;
    }
    return embed("vn_ptx_program", ptx) + "extern const std::size_t vn_ptx_kp_size = " + std::to_string(size) +
           ";\n";
}

// A build without a CUDA compiler carries no PTX.
std::string no_ptx() { return embed("vn_ptx_program", "") + "extern const std::size_t vn_ptx_kp_size = 0;\n"; }

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((argc == 5 && mode == "--embed-ptx") || (argc == 3 && mode == "--no-ptx")) {
        // gen_kernels --embed-ptx KERNEL_DIR PTX OUT.cpp | --no-ptx OUT.cpp
        try {
            if (mode == "--no-ptx") {
                write_if_changed(argv[2], no_ptx());
            } else {
                const std::string kdir = argv[2];
                const auto list = read_list(kdir + "/kernel_list.txt",
                                            defined_int(read_file(kdir + "/vn_types.h"), "VN_MAX_BUFFERS", "vn_types.h"));
                write_if_changed(argv[4], embed_ptx(list, read_file(argv[3])));
            }
        } catch (const std::exception& e) {
            std::cerr << "gen_kernels: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }
    if (argc != 3) {
        std::cerr << "usage: gen_kernels KERNEL_DIR OUT_DIR | gen_kernels --embed-ptx KERNEL_DIR PTX OUT.cpp | "
                     "gen_kernels --no-ptx OUT.cpp\n";
        return 2;
    }
    try {
        const std::string kdir = argv[1], out = argv[2];
        const std::string header = read_file(kdir + "/vn_types.h");
        const std::string body = read_body(kdir);
        const auto list = read_list(kdir + "/kernel_list.txt", defined_int(header, "VN_MAX_BUFFERS", "vn_types.h"));
        check_against_source(list, body);

        write_if_changed(out + "/vn_kernel_ids.h", ids_header(list));
        write_if_changed(out + "/vn_kernel_names.cpp", names_table(list));
        write_if_changed(out + "/vn_cpu_handlers.inc", cpu_handlers(list));

        const std::string ocl = read_file(kdir + "/prelude_opencl.h") + header + body + opencl_entries(list);
        write_if_changed(out + "/vn_opencl_program.cl", ocl);
        write_if_changed(out + "/vn_opencl_program.cpp", embed("vn_opencl_program", ocl));

        const std::string cuda = "/* Generated by gen_kernels. Do not edit. */\n" +
                                 read_file(kdir + "/prelude_cuda.h") + header + body + cuda_entries(list);
        write_if_changed(out + "/vn_cuda_kernels.cu", cuda);

        const std::string metal = read_file(kdir + "/prelude_metal.h") + header + body + metal_entries(list);
        write_if_changed(out + "/vn_metal_program.cpp", embed("vn_metal_program", metal));
    } catch (const std::exception& e) {
        std::cerr << "gen_kernels: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
