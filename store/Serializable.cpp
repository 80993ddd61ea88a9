/*
 * Encodes the primitives of binary records in little-endian byte order and their strings as
 * UTF-16LE, and decodes them back. Variable strings carry a 32-bit unit count in front. Fixed
 * unichar fields carry a 16-bit count and are padded to their capacity. Every read goes through
 * readExactly, so a short read marks the file damaged and the record classes' checks stop. Lengths
 * and counts are tested against the bytes left before any buffer is sized.
 */
#include "store/Serializable.h"

#include "platform/foundation/Text.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <vector>

namespace quilm {

namespace {

// Each UTF-16 unit becomes two bytes, low byte first.
void putUnits(std::u16string_view units, std::vector<std::uint8_t>& out) {
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

std::string unitsToText(const std::uint8_t* bytes, std::size_t count) {
    // Most stored text is ASCII: one byte per unit, no UTF-16 detour.
    std::string ascii(count, '\0');
    std::size_t i = 0;
#ifdef __SSE2__
    // Each 16-bit lane ANDed with 0xFF80 is zero only for units below 0x80: 0x0041 gives 0, but
    // 0x00E9 gives 0x0080.
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 8 <= count; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
        // All 16 byte lanes must compare equal for a mask of 0xFFFF; otherwise the scalar loop
        // below resumes at the same unit.
        if (_mm_movemask_epi8(
                _mm_cmpeq_epi16(_mm_and_si128(units, nonAscii), _mm_setzero_si128())) != 0xFFFF) {
            break;
        }
        // Packing with unsigned saturation turns the eight units into eight bytes, and only the
        // low eight bytes are stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(ascii.data() + i),
                         _mm_packus_epi16(units, units));
    }
#endif
    for (; i < count; ++i) {
        if (bytes[2 * i + 1] != 0 || bytes[2 * i] >= 0x80) {
            break;
        }
        ascii[i] = static_cast<char>(bytes[2 * i]);
    }
    // The byte copy is the result only when every unit was ASCII; one non-ASCII unit sends all of
    // them through UTF-16 conversion.
    if (i == count) {
        return ascii;
    }
    std::u16string units(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) {
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return Text::utf16ToUtf8(units);
}

// A read that runs past the end yields zeros and marks the file damaged.
void readExactly(File& file, void* dst, std::size_t n) {
    if (file.read(dst, n) < n) {
        file.markDamaged();
    }
}

} // namespace

void Serializable::saveToFile(File&) {}
void Serializable::loadFromFile(File&) {}

void Serializable::writeShort(std::int16_t value, File& file) {
    const auto v = static_cast<std::uint16_t>(value);
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    file.write(b, 2);
}

void Serializable::writeInt(std::int32_t value, File& file) {
    const auto v = static_cast<std::uint32_t>(value);
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    file.write(b, 4);
}

void Serializable::writeDouble(double value, File& file) {
    std::uint64_t v;
    std::memcpy(&v, &value, 8);
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    file.write(b, 8);
}

void Serializable::writeString(const std::string& value, File& file) {
    // Converted and written a piece at a time: a large body costs no UTF-16 copy of itself.
    // Pieces end before an ASCII byte, where no UTF-8 sequence can be cut, and the count of
    // units goes in front once it is known.
    constexpr std::size_t kPiece = 64 * 1024;
    const off_t countAt = file.tell();
    // A zero placeholder holds the count's place until the total of units is known.
    writeInt(0, file);
    std::uint32_t n = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (at < value.size()) {
        std::size_t end = std::min(value.size(), at + kPiece);
        // A byte with its high bit set is a lead or continuation byte, so the piece grows until an
        // ASCII byte or the end; a boundary that falls on a continuation byte moves past the rest
        // of that sequence.
        while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0x80) != 0) {
            ++end;
        }
        const std::u16string units =
            Text::utf8ToUtf16(std::string_view(value).substr(at, end - at));
        bytes.clear();
        putUnits(units, bytes);
        file.write(bytes.data(), bytes.size());
        // The count is in UTF-16 units, not bytes: a character outside the BMP adds two.
        n += static_cast<std::uint32_t>(units.size());
        at = end;
    }
    const off_t endAt = file.tell();
    // The count is patched in place and the position put back at the end of the text, so the next
    // field follows it.
    file.seek(countAt);
    writeInt(static_cast<std::int32_t>(n), file);
    file.seek(endAt);
}

void Serializable::writeData(const Bytes& value, File& file) {
    writeInt(static_cast<std::int32_t>(value.size()), file);
    file.write(value.data(), value.size());
}

void Serializable::writeUnichar(const std::string& value, int bufferSize, File& file) {
    const std::u16string units = Text::utf8ToUtf16(value);
    const std::size_t capacity = bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 0;
    const std::size_t used = std::min(units.size(), capacity);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 + 2 * capacity);
    bytes.push_back(static_cast<std::uint8_t>(used & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(used >> 8));
    putUnits(std::u16string_view(units).substr(0, used), bytes);
    // Zero padding keeps the field at fixedFieldSize: bufferSize 4 and "ab" give 02 00, then 61 00
    // 62 00, then four zero bytes, 10 bytes in all.
    bytes.resize(2 + 2 * capacity, 0);
    file.write(bytes.data(), bytes.size());
}

std::string Serializable::storedUnichar(const std::string& value, int bufferSize) {
    const std::size_t capacity = bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 0;
    // A code unit takes at most three bytes; a sequence cut at the end lies past the capacity.
    const std::size_t enough = 3 * capacity + 3;
    // UTF-8 never takes fewer bytes than UTF-16 units, so a value of at most `capacity` bytes fits
    // whole.
    if (value.size() <= capacity) {
        return value;
    }
    const std::u16string units = Text::utf8ToUtf16(std::string_view(value).substr(0, enough));
    // E.g. capacity 2 converts at most the first 9 bytes and keeps 2 units.
    return Text::utf16ToUtf8(std::u16string_view(units).substr(0, capacity));
}

std::int16_t Serializable::readShortFromFile(File& file) {
    std::uint8_t b[2];
    readExactly(file, b, 2);
    return static_cast<std::int16_t>(b[0] | (b[1] << 8));
}

std::int32_t Serializable::readIntFromFile(File& file) {
    std::uint8_t b[4];
    readExactly(file, b, 4);
    return intAt(b);
}

double Serializable::readDoubleFromFile(File& file) {
    std::uint8_t b[8];
    readExactly(file, b, 8);
    return doubleAt(b);
}

// The length before a string or blob; nothing (and the file marked damaged) when it is
// negative or runs past the end of the file.
std::optional<std::size_t> Serializable::readLengthFromFile(File& file, std::size_t unitSize) {
    const std::int32_t n = readIntFromFile(file);
    if (n < 0 ||
        static_cast<std::int64_t>(n) * static_cast<std::int64_t>(unitSize) > file.remaining()) {
        file.markDamaged();
        // Moving to the end makes the next remaining() zero, so list readers stop.
        file.seek(file.size());
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

std::int32_t Serializable::readCountFromFile(File& file, off_t smallest, off_t end) {
    const std::int32_t count = readIntFromFile(file);
    // E.g. 3 items of at least 12 bytes need 36 bytes left before `end`; unlike a bad length, this
    // leaves the position where it is.
    if (count < 0 || static_cast<off_t>(count) * smallest > end - file.tell()) {
        file.markDamaged();
        return 0;
    }
    return count;
}

std::string Serializable::readStringFromFile(File& file) {
    const auto n = readLengthFromFile(file, 2);
    if (!n || *n == 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(*n * 2);
    readExactly(file, bytes.data(), bytes.size());
    return unitsToText(bytes.data(), *n);
}

Bytes Serializable::readDataFromFile(File& file) {
    const auto n = readLengthFromFile(file, 1);
    if (!n || *n == 0) {
        return {};
    }
    Bytes bytes(*n);
    readExactly(file, bytes.data(), bytes.size());
    return bytes;
}

std::int32_t Serializable::intAt(const std::uint8_t* b) {
    // Assembling in uint32 avoids shifting into an int's sign bit: bytes 01 00 00 80 give
    // 0x80000001, which reads as -2147483647.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
}

double Serializable::doubleAt(const std::uint8_t* b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    }
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

std::string Serializable::unicharAt(const std::uint8_t* field, int bufferSize) {
    const int capacity = bufferSize > 0 ? bufferSize : 0;
    const auto count = static_cast<std::int16_t>(field[0] | (field[1] << 8));
    // A count beyond the field is damage; take what the field can hold.
    const int used = count < 0 ? 0 : std::min<int>(count, capacity);
    return unitsToText(field + 2, static_cast<std::size_t>(used));
}

std::string Serializable::readUnichar(int bufferSize, File& file) {
    const int capacity = bufferSize > 0 ? bufferSize : 0;
    const std::int16_t count = readShortFromFile(file);
    // Up to 512 units fit in the stack buffer; larger fields use the heap buffer.
    std::uint8_t stackBytes[2 * 512];
    std::vector<std::uint8_t> heapBytes;
    std::uint8_t* bytes = stackBytes;
    if (capacity > 512) {
        heapBytes.resize(2 * static_cast<std::size_t>(capacity));
        bytes = heapBytes.data();
    }
    // The whole field is consumed whatever the count, so the position lands on the next field.
    readExactly(file, bytes, 2 * static_cast<std::size_t>(capacity));
    const int used = count < 0 ? 0 : std::min<int>(count, capacity);
    return unitsToText(bytes, static_cast<std::size_t>(used));
}

} // namespace quilm
