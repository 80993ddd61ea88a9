#pragma once

#include <cstddef>
#include <cstdint>

namespace quilm {

// The Base64 decoding state machine behind every Base64 decoder. Bytes outside the alphabet
// and "=" are skipped; "=" counts as a zero value and shortens the group it ends; a fourth
// "=" or an alphabet character after a "=" is an error. The state survives between calls,
// so a text may be fed in pieces with the same result as in one.
class Base64Decoder {
public:
    // Decodes text[0, length), writing whole groups to `out`, which has room for `room`
    // bytes; `written` receives the number written. False on an error or a group that does
    // not fit; the state is then unusable.
    bool run(const std::uint8_t* text, std::size_t length, std::uint8_t* out, std::size_t room,
             std::size_t& written);

    // After one run over a text of `length` bytes: the characters from the start of an
    // unfinished group to the end, or 0 when the text ended on a group boundary.
    std::size_t leftover(std::size_t length) const { return count_ > 0 ? length - groupStart_ : 0; }

    static bool isAlphabet(std::uint8_t c);
    // An alphabet character or "=": a byte that is not skipped.
    static bool isSignificant(std::uint8_t c);
    // Whether this processor runs the AVX2 block loops, which the encodings share.
    static bool hasAvx2();
    // Turns the AVX2 loops off, or back on where the processor has them; lets tests cover
    // the portable loops too.
    static void useAvx2(bool on);

private:
    std::uint32_t accumulator_ = 0;
    int count_ = 0;
    int equals_ = 0;
    std::size_t groupStart_ = 0;
};

} // namespace quilm
