// Base64 decoding of arbitrary text, and encode-then-decode of arbitrary bytes.
#include "codec/Base64Decoder.h"
#include "codec/Base64Encoding.h"
#include "codec/ModifiedUTF7Decoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using quilm::Base64Decoder;
using quilm::Base64Encoding;
using quilm::Bytes;

namespace {

// Failed decodes empty their bytes, so two failures compare equal in the checks.
struct Result {
    bool ok = false;
    Bytes bytes;
    std::size_t leftover = 0;
};

Result decode(const char* text, std::size_t size) {
    Result r;
    // At most 3 bytes per 4 characters plus 4 spare: 10 characters give 2 * 3 + 4 = 10 bytes.
    // length goes in as the buffer size and is then used as the decoded count.
    r.bytes.resize(size / 4 * 3 + 4);
    std::size_t length = r.bytes.size();
    r.ok = Base64Encoding::decodeBase64(text, size, r.bytes.data(), length, r.leftover);
    r.bytes.resize(r.ok ? length : 0);
    return r;
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);

    // The block loops and the portable loops agree, and so does decoding in two pieces.
    Base64Decoder::useAvx2(true);
    const Result fast = decode(text, size);
    Base64Decoder::useAvx2(false);
    const Result portable = decode(text, size);
    // Switched back on so the rest of the run uses the block loops.
    Base64Decoder::useAvx2(true);
    check(fast.ok == portable.ok && fast.bytes == portable.bytes &&
          fast.leftover == portable.leftover);
    check(fast.leftover <= size);
    // The split point comes from the first byte and lies in 0 to size. Example: size 7 and a first
    // byte of 20 split at 20 % 8 = 4.
    const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    Bytes pieces(size / 4 * 3 + 8);
    Base64Decoder decoder;
    std::size_t first = 0;
    std::size_t second = 0;
    // The second piece writes after the first piece's output, and together they must equal the
    // whole-text decode.
    const bool ok = decoder.run(data, split, pieces.data(), pieces.size(), first) &&
                    decoder.run(data + split, size - split, pieces.data() + first,
                                pieces.size() - first, second);
    check(ok == fast.ok);
    if (ok) {
        pieces.resize(first + second);
        check(pieces == fast.bytes);
    }

    // The C-string decoder sees the text up to its first zero byte.
    const std::string cString(text, strnlen(text, size));
    const Bytes fromCString = Base64Encoding::dataWithBase64EncodedCString(cString.c_str());
    const Result prefix = decode(cString.data(), cString.size());
    check(fromCString == prefix.bytes);

    // Encoded bytes come back unchanged from every encoder.
    const Bytes oneLine = Base64Encoding::dataEncodedWithBase64(data, size);
    // The one-line encoder ends its output with a zero byte, so it can be read back as a C string.
    check(!oneLine.empty() && oneLine.back() == 0);
    check(Base64Encoding::dataWithBase64EncodedCString(
              reinterpret_cast<const char*>(oneLine.data())) == Bytes(data, data + size));
    const Bytes lines = Base64Encoding::dataEncodedWithBase64_2(data, size, false);
    const Result back = decode(reinterpret_cast<const char*>(lines.data()), lines.size());
    check(back.ok && back.leftover == 0 && back.bytes == Bytes(data, data + size));
    const Bytes input(data, data + size);
    const auto modified = quilm::ModifiedUTF7Decoding::dataFromModifiedBase64(
        Base64Encoding::toModifiedBase64(input));
    check(modified && *modified == input);
    return 0;
}
