#pragma once

#include "platform/foundation/File.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quilm {

// Mail-safe transfer encodings of byte buffers: Base64 (one line, 76 columns, and the IMAP
// form), quoted-printable, and modified UTF-7 for IMAP folder names. Stateless.
//
// Encoders marked "+ zero byte" end with one 0 that is counted in the buffer's size, so the
// bytes can be handed on as a C string.
class Base64Encoding {
public:
    // One line with "=" padding, + zero byte.
    static Bytes dataEncodedWithBase64(const std::uint8_t* bytes, std::size_t length);
    // CR LF after every 76th character; a last padding character that is a line's 76th gets
    // no CR LF. The zero byte only when asked for.
    static Bytes dataEncodedWithBase64_2(const std::uint8_t* bytes, std::size_t length,
                                         bool isNeedEndCharacter);

    // Decodes up to the zero terminator; empty when the text is malformed. An unfinished
    // final group yields nothing.
    static Bytes dataWithBase64EncodedCString(const char* text);
    // The same, up to a NUL; characters outside ASCII are skipped like any stray byte.
    static Bytes dataWithBase64EncodedString(std::string_view string);

    // The core decoder. Bytes outside the alphabet and "=" are skipped. `outputLength` gives
    // the room in `output` and receives the number of bytes written; `leftover` receives the
    // number of trailing characters from the start of an unfinished group (0 when the text
    // ends on a group boundary). False on a misplaced "=" or when the output does not fit.
    static bool decodeBase64(const char* text, std::size_t textLength, std::uint8_t* output,
                             std::size_t& outputLength, std::size_t& leftover);

    // True only when the whole text decoded and no unfinished group is left.
    static bool decodeBase64CString(const char* text, std::size_t length, File* file);
    // Decodes from the input's current position until its position reaches `inFileSize` (an
    // absolute position, so a blob inside a larger file can be decoded in place). Decodes in
    // rounds of up to 1024 characters, each starting with the previous round's unfinished
    // group, and judges a misplaced "=" within its round; an unfinished group at the very end
    // is dropped. False on a decode error, a missing file, or input shorter than announced.
    static bool decodeBase64FromFile(File* inFile, off_t inFileSize, File* outFile);

    // Quoted-printable with lines of at most 73 counted characters and soft breaks "=\r\n";
    // no zero byte.
    static Bytes dataEncodedWithQuotedPrintable(const char* bytes);
    // The quoted-printable decoders never refuse text: a "=" without two hex digits after it
    // is kept as text, and one at the very end (alone or before the last line break) is a soft
    // break. Nothing only for a null text; the file decoders are false only for a missing file
    // or a failed write.
    static std::optional<Bytes> dataWithQuotedPrintableEncodedCString(const char* text);
    // The same for a text that need not end in a zero byte (one ends it early, as above).
    static std::optional<Bytes> dataWithQuotedPrintableEncodedString(std::string_view text);
    static bool decodeQuotedPrintableCString(const char* text, File* file);
    // Decodes from the input's current position to its end; a byte 0xFF also ends the input.
    static bool decodeQuotedPrintableFromFile(File* inFile, File* outFile);

    // Base64 on one line, "/" as ",", no padding.
    static std::string toModifiedBase64(const Bytes& bytes);
    // Modified Base64 of the text's UTF-16 big-endian units.
    static std::string toModifiedUTF7(std::string_view string);
    // The IMAP form of a folder name, + zero byte.
    static Bytes dataUsingModifiedUTF7Encoding(std::string_view string);

    // Lines of at most 76 characters joined by CR LF, with a leading "." doubled. Stops at the
    // zero terminator or a byte 0xFF. Ends with CR LF unless the last line has one character.
    static Bytes dataWith76CRLF(const char* text);

    // One of the 64 alphabet characters; "=" is not.
    static bool isCharacterPartOfBase64Encoding(char c);
};

} // namespace quilm
