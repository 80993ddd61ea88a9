#include "codec/Base64Encoding.h"

#include "codec/Base64Decoder.h"
#include "platform/foundation/Memory.h"
#include "platform/foundation/Text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILM_QP_AVX2 1
#endif

namespace quilm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Two output characters for every 12-bit half of a three-byte group.
struct PairTable {
    std::array<char, 2 * 4096> pairs{};
};

constexpr PairTable makePairTable() {
    PairTable t;
    for (int v = 0; v < 4096; ++v) {
        t.pairs[2 * v] = kAlphabet[v >> 6];
        t.pairs[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
}

constexpr PairTable kPairs = makePairTable();

inline void putGroup(const std::uint8_t* in, char* out) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs.pairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs.pairs[2 * (v & 0xFFF)], 2);
}

// Encodes whole groups; returns the number of characters written (4 per 3 bytes).
std::size_t encodeGroups(const std::uint8_t* in, std::size_t groups, char* out) {
    for (std::size_t g = 0; g < groups; ++g) {
        putGroup(in + 3 * g, out + 4 * g);
    }
    return 4 * groups;
}

// Encodes 1 or 2 final bytes with "=" padding into four characters.
void putTail(const std::uint8_t* in, std::size_t n, char* out) {
    const std::uint32_t b0 = in[0];
    const std::uint32_t b1 = n > 1 ? in[1] : 0;
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out[2] = n > 1 ? kAlphabet[(b1 & 15) << 2] : '=';
    out[3] = '=';
}

// One line of padded Base64; returns the number of characters written.
std::size_t encodeLine(const std::uint8_t* in, std::size_t length, char* out) {
    std::size_t n = encodeGroups(in, length / 3, out);
    if (length % 3 != 0) {
        putTail(in + length - length % 3, length % 3, out + n);
        n += 4;
    }
    return n;
}

std::size_t encodedLength(std::size_t length) {
    return (length + 2) / 3 * 4;
}

// Quoted-printable classes of input bytes.
enum QpClass : std::uint8_t { QpCopy, QpLineFeed, QpEscape };

struct QpTable {
    std::array<std::uint8_t, 256> cls{};
};

constexpr QpTable makeQpTable() {
    QpTable t;
    for (int b = 0; b < 256; ++b) {
        const bool copied = b == '\t' || b == '\r' || (b >= 0x20 && b <= 0x7E && b != '=');
        t.cls[b] = b == '\n' ? QpLineFeed : copied ? QpCopy : QpEscape;
    }
    return t;
}

constexpr QpTable kQp = makeQpTable();

struct HexTable {
    std::array<std::uint8_t, 256> value{};
};

constexpr HexTable makeHexTable() {
    HexTable t;
    for (int b = 0; b < 256; ++b) {
        t.value[b] = b >= '0' && b <= '9'   ? b - '0'
                     : b >= 'A' && b <= 'F' ? b - 'A' + 10
                     : b >= 'a' && b <= 'f' ? b - 'a' + 10
                                            : 0xFF;
    }
    return t;
}

constexpr HexTable kHex = makeHexTable();

// Decodes the "=" at in[i], whose two following characters are present.
inline void decodeEscape(const std::uint8_t* in, std::size_t& i, std::uint8_t* out,
                         std::size_t& o) {
    const std::uint8_t c1 = in[i + 1];
    const std::uint8_t c2 = in[i + 2];
    const std::uint8_t hi = kHex.value[c1];
    const std::uint8_t lo = kHex.value[c2];
    if (((hi | lo) & 0xF0) == 0) {
        out[o++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 3;
    } else if (c1 == '\r') {
        // "=" CR without LF: the character after CR is ordinary text.
        i += c2 == '\n' ? 3 : 2;
    } else if (c1 == '\n') {
        i += 2;
    } else {
        // Not an escape: keep the "=" as text and go on after it, losing nothing.
        out[o++] = '=';
        i += 1;
    }
}

#ifdef QUILM_QP_AVX2

__attribute__((target("avx2"))) inline void copy64(const std::uint8_t* from, std::uint8_t* to) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), b);
}

// Decodes five hex escapes in a row ("=XX" five times, 15 characters) into five bytes, as
// runs of encoded UTF-8 have them; false, with nothing counted, when the 16 bytes at `in` do
// not start that way. Stores 8 bytes.
__attribute__((target("avx2"))) inline bool decodeFiveEscapes(const std::uint8_t* in,
                                                              std::uint8_t* out) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i upper = _mm_and_si128(text, _mm_set1_epi8(static_cast<char>(0xDF)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(text, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(text, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(upper, _mm_set1_epi8('A' - 1)),
                                         _mm_cmplt_epi8(upper, _mm_set1_epi8('F' + 1)));
    const auto equalsAt =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('='))));
    const auto hexAt = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
    // "=" at 0, 3, 6, 9 and 12; hex digits at the two places after each.
    if ((equalsAt & 0x1249) != 0x1249 || (hexAt & 0x6DB6) != 0x6DB6) {
        return false;
    }
    const __m128i values = _mm_blendv_epi8(_mm_sub_epi8(upper, _mm_set1_epi8('A' - 10)),
                                           _mm_sub_epi8(text, _mm_set1_epi8('0')), digit);
    const __m128i pairs = _mm_shuffle_epi8(
        values, _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1));
    const __m128i bytes = _mm_maddubs_epi16(pairs, _mm_set1_epi16(0x0110));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
}

// Decodes from in[i] in windows of 64 bytes while at least two windows remain: a mask of the
// window's "=" signs, then for each the text before it and its escape. No escape swallows a
// later "=" (the characters of a hex escape or a break are never "="), so every bit of the
// mask starts an escape. Text is moved a whole window at a time, which costs less than
// measuring it; the excess lands in output room that later bytes overwrite, and the output
// never runs ahead of the input.
__attribute__((target("avx2"))) void decodeQpWindowsAvx2(const std::uint8_t* in, std::size_t length,
                                                         std::size_t& position, std::uint8_t* out,
                                                         std::size_t& written) {
    // Locals, since stores through `out` could otherwise change them as far as the compiler
    // knows, and it would reload them after every byte.
    std::size_t i = position;
    std::size_t o = written;
    constexpr std::size_t kWindow = 64;
    const __m256i equals = _mm256_set1_epi8('=');
    while (length - i >= 2 * kWindow + 8) {
        const std::size_t window = i;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
        std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, equals))) |
            static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, equals))))
                << 32;
        while (mask != 0) {
            const std::size_t at = window + static_cast<std::size_t>(__builtin_ctzll(mask));
            // The text before it, if any, a whole window at a time: cheaper than measuring
            // it. Escapes in a row (encoded UTF-8) skip the copy.
            if (at != i) {
                copy64(in + i, out + o);
                o += at - i;
                i = at;
            }
            // Five "=" three apart may start a run of escapes; the mask tells cheaply.
            if (((mask >> (at - window)) & 0x1249) == 0x1249 &&
                decodeFiveEscapes(in + i, out + o)) {
                do {
                    i += 15;
                    o += 5;
                } while (i < window + kWindow && decodeFiveEscapes(in + i, out + o));
                const std::size_t passed = i - window;
                mask = passed >= kWindow ? 0 : mask & (~std::uint64_t{0} << passed);
            } else {
                decodeEscape(in, i, out, o);
                mask &= mask - 1;
            }
        }
        if (i < window + kWindow) {
            copy64(in + i, out + o);
            o += window + kWindow - i;
            i = window + kWindow;
        }
    }
    position = i;
    written = o;
}

#endif

// Decodes quoted-printable from in[0, length) into out, which has room for `length` bytes.
// A "=" needs the two characters after it; without `atEnd` the decode stops in front of a
// "=" whose two characters have not arrived yet, so the caller can carry them over. Never
// fails: malformed escapes are kept as text.
bool decodeQp(const std::uint8_t* in, std::size_t length, bool atEnd, std::uint8_t* out,
              std::size_t& written, std::size_t& consumed) {
    std::size_t i = 0;
    std::size_t o = 0;
#ifdef QUILM_QP_AVX2
    if (Base64Decoder::hasAvx2()) {
        decodeQpWindowsAvx2(in, length, i, out, o);
    }
#endif
    while (i < length) {
        if (in[i] != '=') {
            const void* eq = std::memchr(in + i, '=', length - i);
            const std::size_t run =
                eq ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(eq) - in) - i
                   : length - i;
            std::memmove(out + o, in + i, run);
            o += run;
            i += run;
            continue;
        }
        if (length - i < 3) {
            if (!atEnd) {
                break;
            }
            // At the end: "=" alone or before a line break is a soft break, which a sender's
            // last line may well have; anything else after it is text, as other readers show.
            if (length - i == 1 || in[i + 1] == '\r' || in[i + 1] == '\n') {
                i = length;
                continue;
            }
            out[o++] = in[i++];
            continue;
        }
        decodeEscape(in, i, out, o);
    }
    written = o;
    consumed = i;
    return true;
}

constexpr std::size_t kFileBlock = 256 * 1024;

bool writeAll(File* file, const std::uint8_t* bytes, std::size_t n) {
    if (n > 0) {
        file->write(bytes, n);
    }
    return !file->failed();
}

// Base64 over one decoder state, fed in pieces through a buffer that stays in cache; `sink`
// takes each piece's output and returns false to stop. False on a decode or sink failure.
template <typename Sink>
bool decodeBase64Pieces(const char* text, std::size_t length, Base64Decoder& decoder, Sink&& sink) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::array<std::uint8_t, kPiece / 4 * 3 + 4> out; // whole groups, one carried in
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    for (std::size_t at = 0; at < length; at += kPiece) {
        std::size_t written = 0;
        if (!decoder.run(bytes + at, std::min(kPiece, length - at), out.data(), out.size(),
                         written) ||
            !sink(out.data(), written)) {
            return false;
        }
    }
    return true;
}

// Quoted-printable in pieces, as above; a piece short of the end stops in front of a "=" whose
// two characters are in the next one.
template <typename Sink>
bool decodeQpPieces(const std::uint8_t* in, std::size_t length, Sink&& sink) {
    std::array<std::uint8_t, 64 * 1024> out;
    std::size_t at = 0;
    while (at < length) {
        const std::size_t piece = std::min(out.size(), length - at);
        std::size_t written = 0;
        std::size_t consumed = 0;
        if (!decodeQp(in + at, piece, at + piece == length, out.data(), written, consumed) ||
            !sink(out.data(), written)) {
            return false;
        }
        // A whole piece minus at most two characters: every turn moves on.
        at += consumed;
    }
    return true;
}

// Appends to a buffer reserved once for the whole result: no zero-filled copy of its size.
struct AppendTo {
    Bytes& out;
    bool operator()(const std::uint8_t* bytes, std::size_t n) const {
        out.insert(out.end(), bytes, bytes + n);
        return true;
    }
};

struct WriteTo {
    File* file;
    bool operator()(const std::uint8_t* bytes, std::size_t n) const {
        return writeAll(file, bytes, n);
    }
};

// An output buffer of `size` bytes to be filled from the start. A large one is faulted in at
// once instead of page by page while zero-filling.
Bytes outputBuffer(std::size_t size) {
    Bytes out;
    out.reserve(size);
    Memory::prepareForWriting(out.data(), out.capacity());
    out.resize(size);
    return out;
}

// Every whole group; empty on failure.
Bytes decodeToBytes(const char* text, std::size_t length) {
    Bytes out;
    out.reserve(length / 4 * 3 + 3);
    Memory::prepareForWriting(out.data(), out.capacity());
    Base64Decoder decoder;
    if (!decodeBase64Pieces(text, length, decoder, AppendTo{out})) {
        return {};
    }
    return out;
}

} // namespace

Bytes Base64Encoding::dataEncodedWithBase64(const std::uint8_t* bytes, std::size_t length) {
    Bytes out = outputBuffer(encodedLength(length) + 1);
    const std::size_t n =
        length > 0 ? encodeLine(bytes, length, reinterpret_cast<char*>(out.data())) : 0;
    out[n] = 0;
    return out;
}

Bytes Base64Encoding::dataEncodedWithBase64_2(const std::uint8_t* bytes, std::size_t length,
                                              bool isNeedEndCharacter) {
    // Every 57 input bytes make exactly one full line of 76 characters. What remains makes at
    // most 76 characters, and reaches 76 only when its last character is padding, which gets
    // no line break.
    constexpr std::size_t kLineBytes = 57;
    const std::size_t lines = length / kLineBytes;
    const std::size_t rest = length % kLineBytes;
    Bytes out = outputBuffer(lines * 78 + encodedLength(rest) + (isNeedEndCharacter ? 1 : 0));
    char* o = reinterpret_cast<char*>(out.data());
    for (std::size_t l = 0; l < lines; ++l) {
        o += encodeGroups(bytes + l * kLineBytes, kLineBytes / 3, o);
        *o++ = '\r';
        *o++ = '\n';
    }
    if (rest > 0) {
        o += encodeLine(bytes + lines * kLineBytes, rest, o);
    }
    if (isNeedEndCharacter) {
        *o = 0;
    }
    return out;
}

bool Base64Encoding::decodeBase64(const char* text, std::size_t textLength, std::uint8_t* output,
                                  std::size_t& outputLength, std::size_t& leftover) {
    Base64Decoder decoder;
    std::size_t written = 0;
    const bool ok = decoder.run(reinterpret_cast<const std::uint8_t*>(text), textLength, output,
                                outputLength, written);
    if (!ok) {
        return false;
    }
    outputLength = written;
    leftover = decoder.leftover(textLength);
    return true;
}

Bytes Base64Encoding::dataWithBase64EncodedCString(const char* text) {
    return text ? decodeToBytes(text, std::strlen(text)) : Bytes{};
}

Bytes Base64Encoding::dataWithBase64EncodedString(std::string_view string) {
    return decodeToBytes(string.data(), std::min(string.find('\0'), string.size()));
}

bool Base64Encoding::decodeBase64CString(const char* text, std::size_t length, File* file) {
    if (!text || !file) {
        return false;
    }
    Base64Decoder decoder;
    return decodeBase64Pieces(text, length, decoder, WriteTo{file}) &&
           decoder.leftover(length) == 0 && file->flush();
}

bool Base64Encoding::decodeBase64FromFile(File* inFile, off_t inFileSize, File* outFile) {
    if (!inFile || !outFile || inFile->tell() > inFileSize) {
        return false;
    }
    // Each round decodes a window of up to 1024 characters that starts with the previous
    // round's unfinished group. The windows are cut from large reads; their boundaries stay
    // where 1024-character reads would put them, since a decode error depends on them.
    constexpr std::size_t kRound = 1024;
    std::vector<std::uint8_t> work(kFileBlock + kRound);
    std::vector<std::uint8_t> decoded(kFileBlock / 4 * 3 + kRound);
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t decodedLength = 0;
    off_t position = inFile->tell();
    while (position < inFileSize || start < end) {
        if (end - start < kRound && position < inFileSize) {
            std::memmove(work.data(), work.data() + start, end - start);
            end -= start;
            start = 0;
            const auto want = static_cast<std::size_t>(
                std::min<off_t>(static_cast<off_t>(work.size() - end), inFileSize - position));
            const std::size_t got = inFile->read(work.data() + end, want);
            if (got < want) {
                return false;
            }
            end += got;
            position += static_cast<off_t>(got);
        }
        const std::size_t windowLength = std::min(kRound, end - start);
        std::size_t written = decoded.size() - decodedLength;
        std::size_t leftover = 0;
        if (!decodeBase64(reinterpret_cast<const char*>(work.data() + start), windowLength,
                          decoded.data() + decodedLength, written, leftover)) {
            writeAll(outFile, decoded.data(), decodedLength);
            return false;
        }
        decodedLength += written;
        if (decodedLength > decoded.size() - kRound) {
            if (!writeAll(outFile, decoded.data(), decodedLength)) {
                return false;
            }
            decodedLength = 0;
        }
        const std::size_t windowEnd = start + windowLength;
        if (windowEnd == end && position == inFileSize) {
            break; // an unfinished group at the very end is dropped
        }
        if (leftover == kRound) {
            // A whole window without one complete group would be read again forever. Keep
            // only the group's own characters in front of the unread input.
            std::uint8_t kept[4];
            std::size_t k = 0;
            for (std::size_t i = start; i < windowEnd && k < 4; ++i) {
                if (Base64Decoder::isSignificant(work[i])) {
                    kept[k++] = work[i];
                }
            }
            std::memcpy(work.data() + windowEnd - k, kept, k);
            leftover = k;
        }
        start = windowEnd - leftover;
    }
    return writeAll(outFile, decoded.data(), decodedLength) && outFile->flush();
}

Bytes Base64Encoding::dataEncodedWithQuotedPrintable(const char* bytes) {
    if (!bytes) {
        return {};
    }
    const std::size_t length = std::strlen(bytes);
    // Worst case: 25 escapes (75 characters) and a soft break per 25 input bytes.
    Bytes out = outputBuffer(3 * length + length / 8 + 8);
    std::uint8_t* o = out.data();
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes);
    constexpr int kLineLimit = 73;
    int line = 0;
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = in[i];
        // A space or tab must not end an encoded line (transports strip it), so one right
        // before a line break is escaped; the break itself stays. (The input ends in a zero
        // byte, so looking two ahead stays inside it.)
        const bool endsLine = (b == ' ' || b == '\t') &&
                              (in[i + 1] == '\n' || (in[i + 1] == '\r' && in[i + 2] == '\n'));
        switch (endsLine ? std::uint8_t{QpEscape} : kQp.cls[b]) {
        case QpCopy:
            *o++ = b;
            ++line;
            break;
        case QpLineFeed:
            if (previous != '\r') {
                *o++ = '\r';
            }
            *o++ = '\n';
            line = 0;
            previous = b;
            continue;
        default:
            o[0] = '=';
            o[1] = static_cast<std::uint8_t>(kHexDigits[b >> 4]);
            o[2] = static_cast<std::uint8_t>(kHexDigits[b & 15]);
            o += 3;
            line += 3;
            break;
        }
        previous = b;
        if (line >= kLineLimit) {
            o[0] = '=';
            o[1] = '\r';
            o[2] = '\n';
            o += 3;
            line = 0;
        }
    }
    if (line > 0) {
        o[0] = '=';
        o[1] = '\r';
        o[2] = '\n';
        o += 3;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::optional<Bytes> Base64Encoding::dataWithQuotedPrintableEncodedCString(const char* text) {
    if (!text) {
        return std::nullopt;
    }
    return dataWithQuotedPrintableEncodedString(text);
}

std::optional<Bytes> Base64Encoding::dataWithQuotedPrintableEncodedString(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    Bytes out;
    out.reserve(text.size());
    Memory::prepareForWriting(out.data(), out.capacity());
    if (!decodeQpPieces(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                        AppendTo{out})) {
        return std::nullopt;
    }
    return out;
}

bool Base64Encoding::decodeQuotedPrintableCString(const char* text, File* file) {
    if (!text || !file) {
        return false;
    }
    return decodeQpPieces(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text),
                          WriteTo{file}) &&
           file->flush();
}

bool Base64Encoding::decodeQuotedPrintableFromFile(File* inFile, File* outFile) {
    if (!inFile || !outFile) {
        return false;
    }
    std::vector<std::uint8_t> work(kFileBlock + 2);
    std::vector<std::uint8_t> out(work.size());
    std::size_t carried = 0;
    while (true) {
        const auto want = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(kFileBlock), inFile->remaining()));
        const std::size_t got = inFile->read(work.data() + carried, want);
        std::size_t length = carried + got;
        bool atEnd = got < want || inFile->remaining() == 0;
        // The byte 0xFF has always ended the input.
        if (const void* ff = std::memchr(work.data() + carried, 0xFF, got)) {
            length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - work.data());
            atEnd = true;
        }
        std::size_t written = 0;
        std::size_t consumed = 0;
        if (!decodeQp(work.data(), length, atEnd, out.data(), written, consumed) ||
            !writeAll(outFile, out.data(), written)) {
            return false;
        }
        if (atEnd) {
            break;
        }
        carried = length - consumed;
        std::memmove(work.data(), work.data() + consumed, carried);
    }
    return outFile->flush();
}

std::string Base64Encoding::toModifiedBase64(const Bytes& bytes) {
    std::string out(encodedLength(bytes.size()), '\0');
    std::size_t n = bytes.empty() ? 0 : encodeLine(bytes.data(), bytes.size(), out.data());
    while (n > 0 && out[n - 1] == '=') {
        --n;
    }
    out.resize(n);
    std::replace(out.begin(), out.end(), '/', ',');
    return out;
}

std::string Base64Encoding::toModifiedUTF7(std::string_view string) {
    const std::u16string units = Text::utf8ToUtf16(string);
    Bytes bigEndian;
    bigEndian.reserve(2 * units.size());
    for (const char16_t u : units) {
        bigEndian.push_back(static_cast<std::uint8_t>(u >> 8));
        bigEndian.push_back(static_cast<std::uint8_t>(u & 0xFF));
    }
    return toModifiedBase64(bigEndian);
}

Bytes Base64Encoding::dataUsingModifiedUTF7Encoding(std::string_view string) {
    const std::u16string units = Text::utf8ToUtf16(string);
    Bytes out;
    out.reserve(string.size() + 8);
    auto closeRun = [&](std::size_t runStart, std::size_t runEnd) {
        const std::u16string run = units.substr(runStart, runEnd - runStart);
        const std::string encoded = toModifiedUTF7(Text::utf16ToUtf8(run));
        out.push_back('&');
        out.insert(out.end(), encoded.begin(), encoded.end());
        out.push_back('-');
    };
    constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);
    std::size_t runStart = kNoRun;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u < 0x20 || u > 0x7E) {
            if (runStart == kNoRun) {
                runStart = i;
            }
            continue;
        }
        if (runStart != kNoRun) {
            closeRun(runStart, i);
            runStart = kNoRun;
        }
        out.push_back(static_cast<std::uint8_t>(u));
        if (u == '&') {
            out.push_back('-');
        }
    }
    if (runStart != kNoRun) {
        closeRun(runStart, units.size());
    }
    out.push_back(0);
    return out;
}

Bytes Base64Encoding::dataWith76CRLF(const char* text) {
    if (!text) {
        return {};
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(text);
    Bytes out;
    out.reserve(std::strlen(text) * 79 / 76 + 4);
    std::size_t line = 0;
    for (; *in != 0 && *in != 0xFF; ++in) {
        if (line == 76) {
            out.push_back('\r');
            out.push_back('\n');
            line = 0;
        }
        if (line == 0 && *in == '.') {
            out.push_back('.');
        }
        out.push_back(*in);
        ++line;
    }
    if (line != 1) {
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;
}

bool Base64Encoding::isCharacterPartOfBase64Encoding(char c) {
    return Base64Decoder::isAlphabet(static_cast<std::uint8_t>(c));
}

} // namespace quilm
