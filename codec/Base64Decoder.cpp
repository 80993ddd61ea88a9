#include "codec/Base64Decoder.h"

#include <array>
#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILM_BASE64_AVX2 1
#endif

namespace quilm {

namespace {

constexpr std::uint8_t kSkip = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
// Set in a shifted value for any byte that is not an alphabet character.
constexpr std::uint32_t kStray = 0xFF000000;

struct DecodeTables {
    std::array<std::uint8_t, 256> value{};
    // The value of a group's k-th character already in place in the 24-bit result.
    std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr DecodeTables makeDecodeTables() {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    DecodeTables t;
    for (int b = 0; b < 256; ++b) {
        t.value[b] = kSkip;
        for (int k = 0; k < 4; ++k) {
            t.shifted[k][b] = kStray;
        }
    }
    t.value['='] = kPad;
    for (std::uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<std::uint8_t>(alphabet[v]);
        t.value[c] = static_cast<std::uint8_t>(v);
        for (int k = 0; k < 4; ++k) {
            t.shifted[k][c] = v << (18 - 6 * k);
        }
    }
    return t;
}

constexpr DecodeTables kTables = makeDecodeTables();

inline std::uint32_t group(const std::uint8_t* p) {
    return kTables.shifted[0][p[0]] | kTables.shifted[1][p[1]] | kTables.shifted[2][p[2]] |
           kTables.shifted[3][p[3]];
}

inline void put(std::uint8_t* o, std::uint32_t v) {
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
}

#ifdef QUILM_BASE64_AVX2

// 32 characters at a time: classify and translate with nibble lookups, then pack the 6-bit
// values. A block holding a stray byte still yields its whole groups in front of that byte;
// a line break there is stepped over, anything else is left to the caller. Every store
// writes 32 bytes, so it needs that much room even though only 24 count.
__attribute__((target("avx2"))) void decodeBlocksAvx2(const std::uint8_t* text, std::size_t length,
                                                      std::size_t& position, std::uint8_t* out,
                                                      std::size_t room, std::size_t& written) {
    // Locals, since stores through `out` could otherwise change them as far as the compiler
    // knows.
    std::size_t i = position;
    std::size_t o = written;
    // A byte is an alphabet character when the masks for its low and high nibble share no
    // bit.
    const __m256i lutLow =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHigh =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character to get its value, by high nibble ("/" one row up).
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i pairWeights = _mm256_set1_epi32(0x01400140);
    const __m256i quadWeights = _mm256_set1_epi32(0x00011000);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                            2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    while (length - i >= 32 && room - o >= 32) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
        const __m256i low = _mm256_and_si256(in, mask2F);
        const __m256i classes =
            _mm256_and_si256(_mm256_shuffle_epi8(lutLow, low), _mm256_shuffle_epi8(lutHigh, high));
        const auto stray =
            ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, zero)));
        const __m256i roll =
            _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, mask2F), high));
        const __m256i values = _mm256_add_epi8(in, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, pairWeights);
        const __m256i groups = _mm256_madd_epi16(pairs, quadWeights);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
        if (stray == 0) {
            i += 32;
            o += 24;
            continue;
        }
        const std::size_t whole = static_cast<std::size_t>(__builtin_ctz(stray)) / 4;
        i += 4 * whole;
        o += 3 * whole;
        // CR LF, LF, and the lone CR that separates the lines of a stored body.
        if (text[i] == '\r') {
            i += text[i + 1] == '\n' ? 2 : 1;
        } else if (text[i] == '\n') {
            i += 1;
        } else {
            break;
        }
    }
    position = i;
    written = o;
}

#endif

} // namespace

namespace {

bool processorHasAvx2() {
#ifdef QUILM_BASE64_AVX2
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

std::atomic<bool>& avx2Enabled() {
    static std::atomic<bool> enabled{processorHasAvx2()};
    return enabled;
}

} // namespace

bool Base64Decoder::hasAvx2() {
    return avx2Enabled().load(std::memory_order_relaxed);
}

void Base64Decoder::useAvx2(bool on) {
    avx2Enabled() = on && processorHasAvx2();
}

bool Base64Decoder::isAlphabet(std::uint8_t c) {
    return kTables.value[c] < 64;
}

bool Base64Decoder::isSignificant(std::uint8_t c) {
    return kTables.value[c] != kSkip;
}

bool Base64Decoder::run(const std::uint8_t* text, std::size_t length, std::uint8_t* out,
                        std::size_t room, std::size_t& written) {
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < length) {
        if (count_ == 0 && equals_ == 0) {
            // Between groups and before any padding, whole groups of four alphabet characters
            // go four at a time; line breaks between them are stepped over here, anything
            // else is left to the character-wise loop below.
#ifdef QUILM_BASE64_AVX2
            if (hasAvx2()) {
                decodeBlocksAvx2(text, length, i, out, room, o);
            }
#endif
            for (;;) {
                if (length - i >= 16 && room - o >= 12) {
                    const std::uint8_t* p = text + i;
                    const std::uint32_t a = group(p);
                    const std::uint32_t b = group(p + 4);
                    const std::uint32_t c = group(p + 8);
                    const std::uint32_t d = group(p + 12);
                    if (((a | b | c | d) & kStray) == 0) {
                        put(out + o, a);
                        put(out + o + 3, b);
                        put(out + o + 6, c);
                        put(out + o + 9, d);
                        i += 16;
                        o += 12;
                        continue;
                    }
                }
                while (length - i >= 4 && room - o >= 3) {
                    const std::uint32_t v = group(text + i);
                    if (v & kStray) {
                        break;
                    }
                    put(out + o, v);
                    i += 4;
                    o += 3;
                }
                if (length - i >= 2 && text[i] == '\r' && text[i + 1] == '\n') {
                    i += 2;
                    continue;
                }
                if (length - i >= 1 && text[i] == '\n') {
                    i += 1;
                    continue;
                }
                break;
            }
            if (i >= length) {
                break;
            }
        }
        std::uint8_t v = kTables.value[text[i]];
        if (v == kSkip) {
            ++i;
            continue;
        }
        if (v == kPad) {
            if (++equals_ > 3) {
                return false;
            }
            v = 0;
        } else if (equals_ > 0) {
            return false;
        }
        if (count_ == 0) {
            groupStart_ = i;
        }
        accumulator_ = (accumulator_ << 6) | v;
        ++i;
        if (++count_ == 4) {
            const auto bytes = static_cast<std::size_t>(3 - equals_);
            if (room - o < bytes) {
                return false;
            }
            for (std::size_t k = 0; k < bytes; ++k) {
                out[o + k] = static_cast<std::uint8_t>(accumulator_ >> (16 - 8 * k));
            }
            o += bytes;
            accumulator_ = 0;
            count_ = 0;
        }
    }
    written = o;
    return true;
}

} // namespace quilm
