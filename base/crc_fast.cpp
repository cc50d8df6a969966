// Package checksum register, three ways: a byte table loop, slicing-by-8 (every processor,
// the recorder's 32-bit ARM among them) and carry-less-multiply folding (x86_64, aarch64).
//
// Folding works on the message as one polynomial over GF(2), first byte highest, most
// significant bit first. The register after a message M with start value I is
// (I * x^(8n) + M * x^32) mod P, so I is XORed into the first 32 message bits and the rest
// only has to keep the message's residue mod P. A 128-bit block A standing D bits before the
// point it is folded to is replaced by A_hi * (x^(D+64) mod P) + A_lo * (x^D mod P): two
// 64x32-bit carry-less products of under 96 bits, XORed into the block found there. After the
// last block the 128-bit remainder F gives the register as F * x^32 mod P: two more folds bring
// it below 64 bits and a Barrett step with mu = floor(x^64 / P) ends it. All constants are
// computed below at compile time from the polynomial alone.
#include "crc_fast.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CRC_HAVE_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
#define CRC_HAVE_ARM64 1
#endif

namespace {

constexpr std::uint32_t kPoly = 0x04C11DB7u;

// ---------------------------------------------------------------- tables

struct SliceTables {
    std::uint32_t a[8][256];
};

// a[0][i] = i * x^32 mod P; a[k][i] = the same byte followed by k zero bytes.
constexpr SliceTables MakeTables()
{
    SliceTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        }
        t.a[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = t.a[k - 1][i];
            t.a[k][i] = (c << 8) ^ t.a[0][c >> 24];
        }
    }
    return t;
}

// The register and the table entries as a plain 32-bit load of their four bytes (most
// significant first) gives them on this processor: words of the message then need no swap.
constexpr std::uint32_t InLoadOrder(std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap32(v);
    }
    return v;
}

constexpr SliceTables MakeLoadOrderTables()
{
    SliceTables t = MakeTables();
    for (auto &row : t.a) {
        for (auto &v : row) {
            v = InLoadOrder(v);
        }
    }
    return t;
}

struct ByteTable {
    std::uint32_t a[256];
};

constexpr ByteTable MakeByteTable()
{
    ByteTable t{};
    const SliceTables s = MakeTables();
    for (int i = 0; i < 256; ++i) {
        t.a[i] = s.a[0][i];
    }
    return t;
}

// 1 KiB for the byte loop, 8 KiB for slicing: both fit a Cortex-A's L1 data cache.
alignas(64) constexpr ByteTable kByteTab = MakeByteTable();
alignas(64) constexpr SliceTables kSliceTab = MakeLoadOrderTables();
static_assert(kByteTab.a[1] == kPoly);

inline std::uint32_t Load32(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Shift of message byte j (0 = first) within a word read by Load32.
constexpr unsigned ByteShift(unsigned j)
{
    return std::endian::native == std::endian::little ? 8 * j : 24 - 8 * j;
}

std::uint32_t UpdateByte(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    while (n--) {
        crc = (crc << 8) ^ kByteTab.a[((crc >> 24) ^ *p++) & 0xFFu];
    }
    return crc;
}

// On 32-bit ARM the table loop is built in the ARM instruction set (the toolchain's default is
// Thumb-2, which takes more instructions for it here), with the eight table addresses held in
// registers and the lookups kept in source order: the compiler's own order of this loop needs
// more registers than the core has and spills them. The function starts on a 1 KiB boundary and
// its main loop lies in its first 1 KiB, so the loop never straddles a 4 KiB code page: user
// emulation (how this build is checked and measured off the device) ends a translated block at
// a page and would leave the loop through its dispatcher twice per step.
#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#define CRC_SLICE_TGT __attribute__((target("arm"), aligned(1024)))
#define CRC_SLICE_KEEP(v) asm("" : "+r"(v))
#define CRC_SLICE_KEEP2(v, w) asm("" : "+r"(v), "+r"(w))
#else
#define CRC_SLICE_TGT
#define CRC_SLICE_KEEP(v) static_cast<void>(0)
#define CRC_SLICE_KEEP2(v, w) static_cast<void>(0)
#endif

struct SliceBases {
    const std::uint32_t *t0, *t1, *t2, *t3, *t4, *t5, *t6, *t7;
};

inline std::uint32_t Look(const std::uint32_t *t, std::uint32_t w, unsigned j)
{
    return t[(w >> ByteShift(j)) & 0xFFu];
}

// Eight bytes at p + off onto the register c (load order). The second word is read only once
// the first is done, so that only one of them takes a register.
inline void SliceStep(const std::uint8_t *&p, std::size_t off, std::uint32_t &c, const SliceBases &u)
{
    std::uint32_t x = Load32(p + off) ^ c;
    c = Look(u.t7, x, 0);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t6, x, 1);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t5, x, 2);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t4, x, 3);
    CRC_SLICE_KEEP2(c, p);
    std::uint32_t y = Load32(p + off + 4);
    c ^= Look(u.t3, y, 0);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t2, y, 1);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t1, y, 2);
    CRC_SLICE_KEEP(c);
    c ^= Look(u.t0, y, 3);
    CRC_SLICE_KEEP2(c, p);
}

// Slicing-by-8: eight independent lookups per eight bytes instead of a chain of eight. (Wider
// slicing runs out of registers on 32-bit ARM and is slower there.)
CRC_SLICE_TGT std::uint32_t UpdateSlice(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    SliceBases u{kSliceTab.a[0], kSliceTab.a[1], kSliceTab.a[2], kSliceTab.a[3],
                 kSliceTab.a[4], kSliceTab.a[5], kSliceTab.a[6], kSliceTab.a[7]};
    CRC_SLICE_KEEP(u.t0);
    CRC_SLICE_KEEP(u.t1);
    CRC_SLICE_KEEP(u.t2);
    CRC_SLICE_KEEP(u.t3);
    CRC_SLICE_KEEP(u.t4);
    CRC_SLICE_KEEP(u.t5);
    CRC_SLICE_KEEP(u.t6);
    CRC_SLICE_KEEP(u.t7);
    if (n >= 64) {
        // to a 32-byte boundary, so that the loop below can end on the pointer's low bits
        while (reinterpret_cast<std::uintptr_t>(p) & 31u) {
            crc = (crc << 8) ^ kByteTab.a[((crc >> 24) ^ *p++) & 0xFFu];
            --n;
        }
    }
    std::uint32_t c = InLoadOrder(crc);
    if ((reinterpret_cast<std::uintptr_t>(p) & 31u) == 0) {
        // up to each 4 KiB boundary in 32-byte steps: a test of the pointer is cheaper than a count
        for (;;) {
            const std::size_t ulToPage = 4096 - (reinterpret_cast<std::uintptr_t>(p) & 4095u);
            if (n < ulToPage) {
                break;
            }
            n -= ulToPage;
            do {
                SliceStep(p, 0, c, u);
                SliceStep(p, 8, c, u);
                SliceStep(p, 16, c, u);
                SliceStep(p, 24, c, u);
                p += 32;
            } while (reinterpret_cast<std::uintptr_t>(p) & 0xFE0u);
        }
    }
    while (n >= 32) {
        SliceStep(p, 0, c, u);
        SliceStep(p, 8, c, u);
        SliceStep(p, 16, c, u);
        SliceStep(p, 24, c, u);
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        SliceStep(p, 0, c, u);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        std::uint32_t x = Load32(p) ^ c;
        c = Look(u.t3, x, 0) ^ Look(u.t2, x, 1) ^ Look(u.t1, x, 2) ^ Look(u.t0, x, 3);
        p += 4;
        n -= 4;
    }
    return UpdateByte(p, n, InLoadOrder(c));
}

#if defined(CRC_HAVE_X86) || defined(CRC_HAVE_ARM64)

// ---------------------------------------------------------------- fold constants

// x^n mod P.
constexpr std::uint64_t XPowMod(unsigned n)
{
    std::uint32_t r = 1;
    while (n--) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

// floor(x^64 / P) by long division, P with its x^32 term.
constexpr std::uint64_t BarrettMu()
{
    constexpr std::uint64_t kFull = (1ull << 32) | kPoly;
    std::uint64_t r = 0;
    std::uint64_t q = 0;
    for (int i = 64; i >= 0; --i) {
        r = (r << 1) | (i == 64 ? 1u : 0u);
        q <<= 1;
        if (r & (1ull << 32)) {
            r ^= kFull;
            q |= 1;
        }
    }
    return q;
}

struct FoldKey {
    std::uint64_t lo; // x^D mod P, multiplies the low 64 bits
    std::uint64_t hi; // x^(D+64) mod P, multiplies the high 64 bits
};

constexpr FoldKey Key(unsigned uiBits)
{
    return FoldKey{XPowMod(uiBits), XPowMod(uiBits + 64)};
}

constexpr FoldKey kFold128 = Key(128);
constexpr FoldKey kFold256 = Key(256);
constexpr FoldKey kFold384 = Key(384);
constexpr FoldKey kFold512 = Key(512);
[[maybe_unused]] constexpr FoldKey kFold768 = Key(768);
[[maybe_unused]] constexpr FoldKey kFold1024 = Key(1024);
[[maybe_unused]] constexpr FoldKey kFold1536 = Key(1536);
[[maybe_unused]] constexpr FoldKey kFold2048 = Key(2048);
constexpr std::uint64_t kX96 = XPowMod(96);
constexpr std::uint64_t kX64 = XPowMod(64);
constexpr std::uint64_t kMu = BarrettMu();
constexpr std::uint64_t kPoly33 = (1ull << 32) | kPoly;
static_assert(kMu == 0x104D101DFull);

// Below this many bytes the tables are quicker than setting up a fold.
constexpr std::size_t kFoldMin = 64;

#endif

#if defined(CRC_HAVE_X86)

// ---------------------------------------------------------------- x86_64

#define CRC_TGT_CLMUL __attribute__((target("pclmul,ssse3,sse4.1")))
#define CRC_TGT_V256 __attribute__((target("vpclmulqdq,avx2,pclmul,ssse3,sse4.1")))
#define CRC_TGT_V512 __attribute__((target("vpclmulqdq,avx512f,avx512bw,avx2,pclmul,ssse3,sse4.1")))

CRC_TGT_CLMUL inline __m128i ReverseMask128()
{
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// 16 bytes as a 128-bit polynomial, first byte in the top bits.
CRC_TGT_CLMUL inline __m128i Load128(const std::uint8_t *p, __m128i mask)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), mask);
}

CRC_TGT_CLMUL inline __m128i Key128(const FoldKey &k)
{
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

CRC_TGT_CLMUL inline __m128i Fold128(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// Register from the remainder F: F * x^32 mod P.
CRC_TGT_CLMUL inline std::uint32_t Reduce128(__m128i f)
{
    const __m128i k96 = _mm_cvtsi64_si128(static_cast<long long>(kX96));
    const __m128i k64 = _mm_cvtsi64_si128(static_cast<long long>(kX64));
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(kMu));
    const __m128i poly = _mm_cvtsi64_si128(static_cast<long long>(kPoly33));
    // F_hi * x^96 + F_lo * x^32, under 96 bits
    __m128i w = _mm_xor_si128(_mm_clmulepi64_si128(f, k96, 0x01), _mm_slli_si128(_mm_move_epi64(f), 4));
    // bits 64..95 times x^64, under 64 bits
    __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(w, 8), k64, 0x00), _mm_move_epi64(w));
    // Barrett: q = floor(floor(U / x^32) * mu / x^32), register = U + q * P
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(u, 32), mu, 0x00), 32);
    __m128i r = _mm_xor_si128(u, _mm_clmulepi64_si128(q, poly, 0x00));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(r));
}

// 16-byte blocks one by one onto acc, then the register.
CRC_TGT_CLMUL inline std::uint32_t FinishBlocks128(__m128i acc, const std::uint8_t *p, std::size_t n, __m128i mask)
{
    const __m128i k128 = Key128(kFold128);
    while (n >= 16) {
        acc = _mm_xor_si128(Fold128(acc, k128), Load128(p, mask));
        p += 16;
        n -= 16;
    }
    return Reduce128(acc);
}

// n >= 64 and a multiple of 16.
CRC_TGT_CLMUL std::uint32_t FoldClmul(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    const __m128i mask = ReverseMask128();
    const __m128i k512 = Key128(kFold512);
    __m128i x0 = _mm_xor_si128(Load128(p, mask), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load128(p + 16, mask);
    __m128i x2 = Load128(p + 32, mask);
    __m128i x3 = Load128(p + 48, mask);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = _mm_xor_si128(Fold128(x0, k512), Load128(p, mask));
        x1 = _mm_xor_si128(Fold128(x1, k512), Load128(p + 16, mask));
        x2 = _mm_xor_si128(Fold128(x2, k512), Load128(p + 32, mask));
        x3 = _mm_xor_si128(Fold128(x3, k512), Load128(p + 48, mask));
        p += 64;
        n -= 64;
    }
    __m128i acc = _mm_xor_si128(_mm_xor_si128(Fold128(x0, Key128(kFold384)), Fold128(x1, Key128(kFold256))),
                                _mm_xor_si128(Fold128(x2, Key128(kFold128)), x3));
    return FinishBlocks128(acc, p, n, mask);
}

CRC_TGT_V256 inline __m256i Load256(const std::uint8_t *p, __m256i mask)
{
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), mask);
}

CRC_TGT_V256 inline __m256i Key256(const FoldKey &k)
{
    return _mm256_broadcastsi128_si256(Key128(k));
}

CRC_TGT_V256 inline __m256i Fold256(__m256i x, __m256i k)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), _mm256_clmulepi64_epi128(x, k, 0x00));
}

// n >= 128 and a multiple of 16.
CRC_TGT_V256 std::uint32_t FoldVclmul256(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    const __m128i mask128 = ReverseMask128();
    const __m256i mask = _mm256_broadcastsi128_si256(mask128);
    const __m256i k1024 = Key256(kFold1024);
    __m256i y0 = _mm256_xor_si256(Load256(p, mask), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i y1 = Load256(p + 32, mask);
    __m256i y2 = Load256(p + 64, mask);
    __m256i y3 = Load256(p + 96, mask);
    p += 128;
    n -= 128;
    while (n >= 128) {
        y0 = _mm256_xor_si256(Fold256(y0, k1024), Load256(p, mask));
        y1 = _mm256_xor_si256(Fold256(y1, k1024), Load256(p + 32, mask));
        y2 = _mm256_xor_si256(Fold256(y2, k1024), Load256(p + 64, mask));
        y3 = _mm256_xor_si256(Fold256(y3, k1024), Load256(p + 96, mask));
        p += 128;
        n -= 128;
    }
    __m256i y = _mm256_xor_si256(_mm256_xor_si256(Fold256(y0, Key256(kFold768)), Fold256(y1, Key256(kFold512))),
                                 _mm256_xor_si256(Fold256(y2, Key256(kFold256)), y3));
    const __m256i k256 = Key256(kFold256);
    while (n >= 32) {
        y = _mm256_xor_si256(Fold256(y, k256), Load256(p, mask));
        p += 32;
        n -= 32;
    }
    // the low lane holds the earlier block
    __m128i acc = _mm_xor_si128(Fold128(_mm256_castsi256_si128(y), Key128(kFold128)), _mm256_extracti128_si256(y, 1));
    return FinishBlocks128(acc, p, n, mask128);
}

// GCC 12's AVX-512 intrinsics headers set off -Wuninitialized on their own placeholders.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

CRC_TGT_V512 inline __m512i Load512(const std::uint8_t *p, __m512i mask)
{
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), mask);
}

CRC_TGT_V512 inline __m512i Key512(const FoldKey &k)
{
    return _mm512_broadcast_i32x4(Key128(k));
}

// Fold of x by k, XORed with y.
CRC_TGT_V512 inline __m512i Fold512Xor(__m512i x, __m512i k, __m512i y)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11), _mm512_clmulepi64_epi128(x, k, 0x00), y,
                                     0x96);
}

// n >= 256 and a multiple of 16.
CRC_TGT_V512 std::uint32_t FoldVclmul512(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    const __m128i mask128 = ReverseMask128();
    const __m512i mask = _mm512_broadcast_i32x4(mask128);
    const __m512i k2048 = Key512(kFold2048);
    const __m512i init = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0), 0);
    __m512i z0 = _mm512_xor_si512(Load512(p, mask), init);
    __m512i z1 = Load512(p + 64, mask);
    __m512i z2 = Load512(p + 128, mask);
    __m512i z3 = Load512(p + 192, mask);
    p += 256;
    n -= 256;
    while (n >= 256) {
        z0 = Fold512Xor(z0, k2048, Load512(p, mask));
        z1 = Fold512Xor(z1, k2048, Load512(p + 64, mask));
        z2 = Fold512Xor(z2, k2048, Load512(p + 128, mask));
        z3 = Fold512Xor(z3, k2048, Load512(p + 192, mask));
        p += 256;
        n -= 256;
    }
    __m512i z =
        Fold512Xor(z0, Key512(kFold1536), Fold512Xor(z1, Key512(kFold1024), Fold512Xor(z2, Key512(kFold512), z3)));
    const __m512i k512 = Key512(kFold512);
    while (n >= 64) {
        z = Fold512Xor(z, k512, Load512(p, mask));
        p += 64;
        n -= 64;
    }
    // lane 0 holds the earliest block
    __m128i acc = _mm_xor_si128(
        _mm_xor_si128(Fold128(_mm512_extracti32x4_epi32(z, 0), Key128(kFold384)),
                      Fold128(_mm512_extracti32x4_epi32(z, 1), Key128(kFold256))),
        _mm_xor_si128(Fold128(_mm512_extracti32x4_epi32(z, 2), Key128(kFold128)), _mm512_extracti32x4_epi32(z, 3)));
    return FinishBlocks128(acc, p, n, mask128);
}

#pragma GCC diagnostic pop

#endif // CRC_HAVE_X86

#if defined(CRC_HAVE_ARM64)

// ---------------------------------------------------------------- aarch64

#if defined(__clang__)
#define CRC_TGT_PMULL __attribute__((target("aes")))
#else
#define CRC_TGT_PMULL __attribute__((target("+crypto")))
#endif

// 16 bytes as a 128-bit polynomial, first byte in the top bits.
CRC_TGT_PMULL inline uint64x2_t Load128(const std::uint8_t *p)
{
    uint8x16_t v = vrev64q_u8(vld1q_u8(p));
    return vreinterpretq_u64_u8(vextq_u8(v, v, 8));
}

CRC_TGT_PMULL inline uint64x2_t Mul(std::uint64_t a, std::uint64_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

CRC_TGT_PMULL inline uint64x2_t Fold128(uint64x2_t x, const FoldKey &k)
{
    return veorq_u64(Mul(vgetq_lane_u64(x, 1), k.hi), Mul(vgetq_lane_u64(x, 0), k.lo));
}

CRC_TGT_PMULL inline uint64x2_t FoldXor(uint64x2_t x, const FoldKey &k, uint64x2_t y)
{
    return veorq_u64(Fold128(x, k), y);
}

// Register from the remainder F: F * x^32 mod P (same steps as on x86_64).
CRC_TGT_PMULL inline std::uint32_t Reduce128(uint64x2_t f)
{
    std::uint64_t fLo = vgetq_lane_u64(f, 0);
    uint64x2_t w = Mul(vgetq_lane_u64(f, 1), kX96);
    std::uint64_t wLo = vgetq_lane_u64(w, 0) ^ (fLo << 32);
    std::uint64_t wHi = vgetq_lane_u64(w, 1) ^ (fLo >> 32);
    std::uint64_t u = vgetq_lane_u64(Mul(wHi, kX64), 0) ^ wLo;
    std::uint64_t q = vgetq_lane_u64(Mul(u >> 32, kMu), 0) >> 32;
    return static_cast<std::uint32_t>(u ^ vgetq_lane_u64(Mul(q, kPoly33), 0));
}

// n >= 64 and a multiple of 16.
CRC_TGT_PMULL std::uint32_t FoldPmull(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    const uint64x2_t init = vcombine_u64(vcreate_u64(0), vcreate_u64(static_cast<std::uint64_t>(crc) << 32));
    uint64x2_t x0 = veorq_u64(Load128(p), init);
    uint64x2_t x1 = Load128(p + 16);
    uint64x2_t x2 = Load128(p + 32);
    uint64x2_t x3 = Load128(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = FoldXor(x0, kFold512, Load128(p));
        x1 = FoldXor(x1, kFold512, Load128(p + 16));
        x2 = FoldXor(x2, kFold512, Load128(p + 32));
        x3 = FoldXor(x3, kFold512, Load128(p + 48));
        p += 64;
        n -= 64;
    }
    uint64x2_t acc = veorq_u64(veorq_u64(Fold128(x0, kFold384), Fold128(x1, kFold256)), FoldXor(x2, kFold128, x3));
    while (n >= 16) {
        acc = FoldXor(acc, kFold128, Load128(p));
        p += 16;
        n -= 16;
    }
    return Reduce128(acc);
}

#endif // CRC_HAVE_ARM64

// Whole 16-byte blocks by fold (when there are at least uiMin bytes), the rest by tables.
template <std::uint32_t (*Fold)(const std::uint8_t *, std::size_t, std::uint32_t), std::size_t uiMin>
std::uint32_t UpdateFolded(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    if (n < uiMin) {
        return UpdateSlice(p, n, crc);
    }
    std::size_t ulBlocks = n & ~static_cast<std::size_t>(15);
    crc = Fold(p, ulBlocks, crc);
    return UpdateSlice(p + ulBlocks, n - ulBlocks, crc);
}

#if defined(CRC_HAVE_X86)
std::uint32_t UpdateVclmul256(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    return n >= 128 ? UpdateFolded<FoldVclmul256, 128>(p, n, crc) : UpdateFolded<FoldClmul, kFoldMin>(p, n, crc);
}

std::uint32_t UpdateVclmul512(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    return n >= 256 ? UpdateFolded<FoldVclmul512, 256>(p, n, crc) : UpdateFolded<FoldClmul, kFoldMin>(p, n, crc);
}
#endif

using UpdateFn = std::uint32_t (*)(const std::uint8_t *, std::size_t, std::uint32_t);

// The function of a path, or nullptr when not built in or not supported here.
UpdateFn PathFunction(CRC_PATH_E enPath)
{
    switch (enPath) {
    case CRC_PATH_BYTE:
        return UpdateByte;
    case CRC_PATH_SLICE:
        return UpdateSlice;
#if defined(CRC_HAVE_X86)
    case CRC_PATH_CLMUL:
        __builtin_cpu_init();
        if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
            return UpdateFolded<FoldClmul, kFoldMin>;
        }
        return nullptr;
    case CRC_PATH_VCLMUL256:
        __builtin_cpu_init();
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
            __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
            return UpdateVclmul256;
        }
        return nullptr;
    case CRC_PATH_VCLMUL512:
        __builtin_cpu_init();
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
            __builtin_cpu_supports("sse4.1")) {
            return UpdateVclmul512;
        }
        return nullptr;
#endif
#if defined(CRC_HAVE_ARM64)
    case CRC_PATH_PMULL:
        if (getauxval(AT_HWCAP) & HWCAP_PMULL) {
            return UpdateFolded<FoldPmull, kFoldMin>;
        }
        return nullptr;
#endif
    default:
        return nullptr;
    }
}

// Fastest first.
constexpr std::array<CRC_PATH_E, 5> kPreference = {CRC_PATH_VCLMUL512, CRC_PATH_VCLMUL256, CRC_PATH_CLMUL,
                                                   CRC_PATH_PMULL, CRC_PATH_SLICE};

struct Selection {
    CRC_PATH_E enPath;
    UpdateFn pfn;
};

const Selection &Selected()
{
    static const Selection s_stSel = [] {
        for (CRC_PATH_E enPath : kPreference) {
            if (UpdateFn pfn = PathFunction(enPath)) {
                return Selection{enPath, pfn};
            }
        }
        return Selection{CRC_PATH_SLICE, UpdateSlice};
    }();
    return s_stSel;
}

} // namespace

std::uint32_t CRC_MpegUpdate(const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc)
{
    return Selected().pfn(static_cast<const std::uint8_t *>(pBuf), ulLen, ulCrc);
}

bool CRC_PathAvailable(CRC_PATH_E enPath)
{
    return PathFunction(enPath) != nullptr;
}

const char *CRC_PathName(CRC_PATH_E enPath)
{
    switch (enPath) {
    case CRC_PATH_BYTE:
        return "byte";
    case CRC_PATH_SLICE:
        return "slice8";
    case CRC_PATH_CLMUL:
        return "pclmul";
    case CRC_PATH_VCLMUL256:
        return "vpclmul256";
    case CRC_PATH_VCLMUL512:
        return "vpclmul512";
    case CRC_PATH_PMULL:
        return "pmull";
    default:
        return "?";
    }
}

CRC_PATH_E CRC_SelectedPath()
{
    return Selected().enPath;
}

std::uint32_t CRC_MpegUpdatePath(CRC_PATH_E enPath, const void *pBuf, std::size_t ulLen, std::uint32_t ulCrc)
{
    UpdateFn pfn = PathFunction(enPath);
    return (pfn ? pfn : UpdateSlice)(static_cast<const std::uint8_t *>(pBuf), ulLen, ulCrc);
}
