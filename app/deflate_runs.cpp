#include "app/deflate_runs.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <emmintrin.h>

namespace velnor::zlib {

namespace {

constexpr int kLitLen = 286; // literals 0-255, end of block 256, lengths 257-285
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kCodeLengthSymbols = 19;
constexpr int kMaxCodeLengthBits = 7;
constexpr int kDistances = 2; // a run refers to the byte before it: distance code 0
constexpr std::size_t kBlock = std::size_t(32) << 10;

struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t bits;
    std::uint16_t extra;
};

struct LengthCodes {
    LengthCode of[259];
    LengthCodes()
    {
        static const std::uint16_t base[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                               27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
        static const std::uint8_t bits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                              2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
        for (int s = 0; s < 28; ++s)
            for (int e = 0; e < (1 << bits[s]) && base[s] + e <= 258; ++e)
                of[base[s] + e] = {(std::uint16_t)(257 + s), bits[s], (std::uint16_t)e};
        of[258] = {285, 0, 0}; // 258 has a symbol of its own
    }
};

const LengthCodes& length_codes()
{
    static const LengthCodes codes;
    return codes;
}

// Code lengths of a complete prefix code for the frequencies, none longer
// than maxBits, 0 for unused symbols; with fewer than two symbols used, a
// second one gets a code too (as zlib does), since a complete code needs
// two. Where Huffman's lengths are too long, the frequencies are halved
// (staying above 0) until they fit.
void code_lengths(const std::uint32_t* freq, int n, int maxBits, std::uint8_t* len)
{
    std::uint32_t f[kLitLen];
    int order[kLitLen];
    int used = 0;
    for (int s = 0; s < n; ++s) {
        len[s] = 0;
        f[s] = freq[s];
        if (f[s]) order[used++] = s;
    }
    if (used < 2) {
        const int s = used ? order[0] : 0;
        len[s] = 1;
        len[s == 0 ? 1 : 0] = 1;
        return;
    }
    std::uint64_t weight[2 * kLitLen];
    int parent[2 * kLitLen];
    std::uint8_t depth[2 * kLitLen];
    for (;;) {
        std::sort(order, order + used, [&](int a, int b) { return f[a] != f[b] ? f[a] < f[b] : a < b; });
        // Leaves 0 .. used-1 in order of weight; inner nodes follow in the
        // order they are made, which is also their order of weight.
        for (int i = 0; i < used; ++i) weight[i] = f[order[i]];
        int leaf = 0, inner = used, next = used;
        auto smallest = [&]() {
            if (leaf < used && (inner == next || weight[leaf] <= weight[inner])) return leaf++;
            return inner++;
        };
        for (int k = 0; k < used - 1; ++k) {
            const int a = smallest(), b = smallest();
            weight[next] = weight[a] + weight[b];
            parent[a] = parent[b] = next;
            ++next;
        }
        depth[next - 1] = 0;
        int longest = 0;
        for (int i = next - 2; i >= 0; --i) {
            depth[i] = (std::uint8_t)(depth[parent[i]] + 1);
            if (i < used) longest = std::max(longest, (int)depth[i]);
        }
        if (longest <= maxBits) {
            for (int i = 0; i < used; ++i) len[order[i]] = depth[i];
            return;
        }
        for (int i = 0; i < used; ++i) f[order[i]] = (f[order[i]] + 1) / 2;
    }
}

// The codes of the lengths, bit-reversed as deflate sends them first bit
// first.
void canonical_codes(const std::uint8_t* len, int n, std::uint16_t* code)
{
    int count[kMaxBits + 1] = {};
    for (int s = 0; s < n; ++s) ++count[len[s]];
    count[0] = 0;
    int next[kMaxBits + 2] = {};
    for (int bits = 1, c = 0; bits <= kMaxBits; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (int s = 0; s < n; ++s) {
        if (!len[s]) continue;
        unsigned c = (unsigned)next[len[s]]++, r = 0;
        for (int b = 0; b < len[s]; ++b, c >>= 1) r = (r << 1) | (c & 1u);
        code[s] = (std::uint16_t)r;
    }
}

// Bits written first bit first into whole bytes; the caller makes sure the
// output has room for every byte and 8 more.
struct Bits {
    std::uint8_t* out;
    std::uint64_t buf = 0; // the bits above count are zero
    unsigned count = 0;

    // A code and its length (code | length << 16), without a store: the
    // caller stores before 64 bits are reached.
    void add(std::uint32_t entry)
    {
        buf |= (std::uint64_t)(entry & 0xffff) << count;
        count += entry >> 16;
    }
    // The whole bytes out with one store of eight, which leaves at most 7
    // bits.
    void store()
    {
        std::memcpy(out, &buf, 8); // little-endian: the first bits in the first byte
        out += count >> 3;
        buf >>= count & ~7u;
        count &= 7;
    }
    void put(std::uint32_t bits, unsigned n)
    {
        add(bits | n << 16);
        store();
    }
    // Zero bits up to the next byte boundary, and every byte out.
    void align()
    {
        count = (count + 7) & ~7u;
        store();
    }
};

// One block of source[from, to): the runs found in it, where a byte
// repeats the one before it at least three times more (up to 258 in a
// run), and the frequencies of its symbols; every other byte is a literal.
struct Run {
    std::uint32_t at;
    std::uint32_t length;
};

struct Block {
    std::size_t from = 0, to = 0;
    Run runs[kBlock / 3 + 1];
    int count = 0;
    std::uint32_t freq[kLitLen];
};

// Where the next run starts at or after i (whose byte before exists), or to.
std::size_t next_run(const std::uint8_t* source, std::size_t i, std::size_t to)
{
    // Sixteen bytes against the sixteen before them: bit k of m says that
    // byte i + k repeats the one before it, and a run starts at i + k when
    // bits k, k + 1 and k + 2 are all set, which m tells for k up to 13.
    for (; i + 16 <= to; i += 14) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i - 1));
        const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(here, before));
        const unsigned starts = m & (m >> 1) & (m >> 2);
        if (starts) return i + (std::size_t)__builtin_ctz(starts);
    }
    for (; i + 3 <= to; ++i) {
        const std::uint8_t v = source[i - 1];
        if (source[i] == v && source[i + 1] == v && source[i + 2] == v) return i;
    }
    return to;
}

void tokenize(const std::uint8_t* source, std::size_t from, std::size_t to, Block& b)
{
    const LengthCodes& lc = length_codes();
    b.from = from;
    b.to = to;
    // Every byte counted first, in four tables so that a byte that repeats
    // does not wait for its own count; the bytes of runs come off again.
    std::uint32_t part[4][256] = {};
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
        ++part[0][source[i]];
        ++part[1][source[i + 1]];
        ++part[2][source[i + 2]];
        ++part[3][source[i + 3]];
    }
    for (; i < to; ++i) ++part[0][source[i]];
    std::uint32_t* freq = b.freq;
    for (int v = 0; v < 256; ++v) freq[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    for (int s = 256; s < kLitLen; ++s) freq[s] = 0;
    int count = 0;
    for (i = std::max<std::size_t>(from, 1); (i = next_run(source, i, to)) < to;) {
        const std::uint8_t v = source[i - 1];
        const std::size_t limit = std::min<std::size_t>(258, to - i);
        std::size_t r = 3;
        const std::uint64_t all = 0x0101010101010101ull * v;
        while (r + 8 <= limit) {
            std::uint64_t w;
            std::memcpy(&w, source + i + r, 8);
            if (w != all) break;
            r += 8;
        }
        while (r < limit && source[i + r] == v) ++r;
        b.runs[count++] = {(std::uint32_t)i, (std::uint32_t)r};
        freq[v] -= (std::uint32_t)r;
        ++freq[lc.of[r].symbol];
        i += r;
    }
    ++freq[kEndOfBlock];
    b.count = count;
}

// The order in which the lengths of the code-length code are sent.
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// The literal/length and distance code lengths as one sequence, with the
// repeats of the code-length alphabet: 16 (the last length 3-6 times more),
// 17 (3-10 zeros), 18 (11-138 zeros); each entry symbol | extra << 5.
int code_length_tokens(const std::uint8_t* lens, int n, std::uint16_t* out)
{
    int k = 0;
    for (int i = 0; i < n;) {
        const std::uint8_t l = lens[i];
        int run = 1;
        while (i + run < n && lens[i + run] == l) ++run;
        i += run;
        if (l == 0) {
            for (; run >= 11; run -= std::min(run, 138)) out[k++] = (std::uint16_t)(18 | (std::min(run, 138) - 11) << 5);
            if (run >= 3) {
                out[k++] = (std::uint16_t)(17 | (run - 3) << 5);
                run = 0;
            }
        } else {
            out[k++] = l;
            --run;
            for (; run >= 3; run -= std::min(run, 6)) out[k++] = (std::uint16_t)(16 | (std::min(run, 6) - 3) << 5);
        }
        for (; run > 0; --run) out[k++] = l;
    }
    return k;
}

constexpr unsigned kRepeatBits[3] = {2, 3, 7}; // extra bits of symbols 16, 17, 18

struct Codes {
    std::uint8_t lit[kLitLen];
    std::uint16_t litCode[kLitLen];
    int nlit = 257;
    std::uint8_t cl[kCodeLengthSymbols];
    std::uint16_t clCode[kCodeLengthSymbols];
    int ncl = 4;
    std::uint16_t clTokens[kLitLen + kDistances];
    int nclTokens = 0;
    std::uint64_t bits = 0; // the whole block, header included
};

void make_codes(const Block& b, Codes& c)
{
    code_lengths(b.freq, kLitLen, kMaxBits, c.lit);
    canonical_codes(c.lit, kLitLen, c.litCode);
    c.nlit = 257;
    for (int s = kLitLen - 1; s >= 257; --s)
        if (c.lit[s]) {
            c.nlit = s + 1;
            break;
        }
    std::uint8_t lens[kLitLen + kDistances];
    std::memcpy(lens, c.lit, (std::size_t)c.nlit);
    lens[c.nlit] = lens[c.nlit + 1] = 1; // distance codes 0 and 1, one bit each
    c.nclTokens = code_length_tokens(lens, c.nlit + kDistances, c.clTokens);
    std::uint32_t clFreq[kCodeLengthSymbols] = {};
    for (int i = 0; i < c.nclTokens; ++i) ++clFreq[c.clTokens[i] & 31];
    code_lengths(clFreq, kCodeLengthSymbols, kMaxCodeLengthBits, c.cl);
    canonical_codes(c.cl, kCodeLengthSymbols, c.clCode);
    c.ncl = kCodeLengthSymbols;
    while (c.ncl > 4 && !c.cl[kCodeLengthOrder[c.ncl - 1]]) --c.ncl;

    std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * (std::uint64_t)c.ncl;
    for (int i = 0; i < c.nclTokens; ++i) {
        const int s = c.clTokens[i] & 31;
        bits += c.cl[s] + (s >= 16 ? kRepeatBits[s - 16] : 0);
    }
    for (int s = 0; s < kLitLen; ++s) bits += (std::uint64_t)b.freq[s] * c.lit[s];
    // Length symbols 265 to 284 carry 1 to 5 extra bits, four symbols each.
    for (int s = 265; s < 285; ++s) bits += (std::uint64_t)b.freq[s] * (std::uint64_t)((s - 261) / 4);
    bits += (std::uint64_t)b.count; // one bit of distance code each
    c.bits = bits;
}

void put_block(Bits& out, const std::uint8_t* source, const Block& b, const Codes& c, bool last)
{
    const LengthCodes& lc = length_codes();
    out.put(last ? 1u : 0u, 1);
    out.put(2, 2); // dynamic Huffman codes
    out.put((std::uint32_t)(c.nlit - 257), 5);
    out.put(kDistances - 1, 5);
    out.put((std::uint32_t)(c.ncl - 4), 4);
    for (int i = 0; i < c.ncl; ++i) out.put(c.cl[kCodeLengthOrder[i]], 3);
    for (int i = 0; i < c.nclTokens; ++i) {
        const int s = c.clTokens[i] & 31;
        out.put(c.clCode[s], c.cl[s]);
        if (s >= 16) out.put((std::uint32_t)(c.clTokens[i] >> 5), kRepeatBits[s - 16]);
    }
    // Each symbol's code and length in one word; a run adds at most 21
    // bits between stores.
    std::uint32_t entry[kLitLen];
    for (int s = 0; s < kLitLen; ++s) entry[s] = c.litCode[s] | (std::uint32_t)c.lit[s] << 16;
    // A copy the compiler keeps in registers.
    Bits w = out;
    w.store();
    std::size_t at = b.from;
    for (int k = 0; k <= b.count; ++k) {
        // The literals before the run (after the last one, before the end),
        // three at a time between stores: 7 + 3 x 15 bits.
        const std::size_t until = k < b.count ? b.runs[k].at : b.to;
        for (; at + 3 <= until; at += 3) {
            w.add(entry[source[at]]);
            w.add(entry[source[at + 1]]);
            w.add(entry[source[at + 2]]);
            w.store();
        }
        for (; at < until; ++at) {
            w.add(entry[source[at]]);
            w.store();
        }
        if (k == b.count) break;
        const LengthCode& l = lc.of[b.runs[k].length];
        w.add(entry[l.symbol]);
        w.add(l.extra | (std::uint32_t)(l.bits + 1u) << 16); // and distance code 0, a zero bit: one byte back
        w.store();
        at += b.runs[k].length;
    }
    w.add(entry[kEndOfBlock]);
    w.store();
    out = w;
}

void put_stored(Bits& out, const std::uint8_t* data, std::size_t n, bool last)
{
    out.put(last ? 1u : 0u, 1);
    out.put(0, 2);
    out.align();
    const std::uint8_t header[4] = {(std::uint8_t)n, (std::uint8_t)(n >> 8), (std::uint8_t)~n,
                                    (std::uint8_t)(~n >> 8)};
    std::memcpy(out.out, header, 4);
    std::memcpy(out.out + 4, data, n);
    out.out += 4 + n;
}

// Each coding thread's block, made on its first use (a static one would be
// in every thread of the program); null without the memory for it.
Block* thread_block()
{
    thread_local std::unique_ptr<Block> block;
    if (!block) block.reset(new (std::nothrow) Block);
    return block.get();
}

} // namespace

std::size_t compress_runs(const std::uint8_t* source, std::size_t n, std::uint8_t* dest, std::size_t capacity)
{
    // zlib's header for the fastest level and the end: Adler-32, and 8
    // bytes for the whole-word writes.
    if (capacity < 2 + 4 + 8 + 5 || n > 0xffffffffu) return 0; // runs are placed by 32-bit offsets
    std::uint8_t* const end = dest + capacity - 4 - 8;
    dest[0] = 0x78;
    dest[1] = 0x01;
    Bits out{dest + 2};
    if (n == 0) {
        out.put(3, 10); // a last block of fixed codes with its end alone
    } else {
        // Blocks of at most kBlock bytes; a long input is first cut in two
        // halves, since the blocks of OpenEXR's files hold the low bytes of
        // their samples and then the high ones, which code very differently.
        const int halves = n >= 2 * kBlock ? 2 : 1;
        Block* const own = thread_block();
        if (!own) return 0;
        Block& b = *own;
        Codes c;
        for (int h = 0; h < halves; ++h) {
            const std::size_t from = n * h / halves, to = n * (h + 1) / halves;
            const std::size_t blocks = (to - from + kBlock - 1) / kBlock;
            for (std::size_t k = 0; k < blocks; ++k) {
                const std::size_t a = from + (to - from) * k / blocks, z = from + (to - from) * (k + 1) / blocks;
                const bool last = h == halves - 1 && k == blocks - 1;
                tokenize(source, a, z, b);
                make_codes(b, c);
                // Stored when the codes save nothing: 3 bits, at most 7 to
                // the byte, the two lengths and the bytes.
                const std::uint64_t stored = 3 + 7 + 32 + 8 * (std::uint64_t)(z - a);
                const bool store = c.bits >= stored;
                const std::uint64_t room = (out.count + (store ? stored : c.bits) + 7) / 8;
                if ((std::uint64_t)(end - out.out) < room) return 0;
                if (store)
                    put_stored(out, source + a, z - a, last);
                else
                    put_block(out, source, b, c, last);
            }
        }
    }
    out.align();
    if (end - out.out < 0) return 0;
    const std::uint32_t adler = libdeflate_adler32(1, source, n);
    const std::uint8_t tail[4] = {(std::uint8_t)(adler >> 24), (std::uint8_t)(adler >> 16), (std::uint8_t)(adler >> 8),
                                  (std::uint8_t)adler};
    std::memcpy(out.out, tail, 4);
    return (std::size_t)(out.out + 4 - dest);
}

} // namespace velnor::zlib
