#pragma once

#include "platform/foundation/File.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quilm {

// Base of every binary record. Little-endian primitives; strings are UTF-16LE on file.
class Serializable {
public:
    virtual ~Serializable() = default;

    // Write or read exactly one record at the file's position; the base versions do nothing.
    virtual void saveToFile(File& file);
    virtual void loadFromFile(File& file);

    static void writeShort(std::int16_t value, File& file);
    static void writeInt(std::int32_t value, File& file);
    static void writeDouble(double value, File& file);
    static void writeString(const std::string& value, File& file);
    static void writeData(const Bytes& value, File& file);
    // A fixed field of `bufferSize` code units: the count used, then exactly that many units.
    static void writeUnichar(const std::string& value, int bufferSize, File& file);
    // `value` as such a field keeps it: no more than `bufferSize` code units. Reads only what
    // the field can hold, however long the value.
    static std::string storedUnichar(const std::string& value, int bufferSize);

    static std::int16_t readShortFromFile(File& file);
    static std::int32_t readIntFromFile(File& file);
    static double readDoubleFromFile(File& file);
    // A length that runs past the end of the file marks the file damaged and reads as empty.
    static std::string readStringFromFile(File& file);
    static Bytes readDataFromFile(File& file);
    static std::string readUnichar(int bufferSize, File& file);
    static std::optional<std::size_t> readLengthFromFile(File& file, std::size_t unitSize);
    // A count of items of at least `smallest` bytes each that must fit before `end`; 0 (and
    // the file marked damaged) when it is negative or they cannot fit.
    static std::int32_t readCountFromFile(File& file, off_t smallest, off_t end);

    // Decoding from bytes already read, for records that read themselves in one piece.
    static std::int32_t intAt(const std::uint8_t* bytes);
    static double doubleAt(const std::uint8_t* bytes);
    static std::string unicharAt(const std::uint8_t* field, int bufferSize);

    static std::int32_t fixedFieldSize(int bufferSize) { return 2 + 2 * bufferSize; }
};

} // namespace quilm
