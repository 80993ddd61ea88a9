#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// Text from mail (a subject, a sender's name, an attachment's file name, a link) may carry
// invisible bidirectional formatting characters that reorder what is drawn: "\u202Egnp.exe"
// reads "exe.png". Wherever such text is drawn as one name or line, these characters are
// removed so that what is shown is what the text is:
// - the embeddings and overrides U+202A..U+202E (LRE, RLE, PDF, LRO, RLO);
// - the isolates U+2066..U+2069 (LRI, RLI, FSI, PDI);
// - the marks U+200E, U+200F and U+061C (LRM, RLM, ALM).
// Everything else stays byte for byte, invalid UTF-8 included: a byte that is not part of one
// of these characters is never dropped.
class BidiControls {
public:
    static bool contains(std::string_view utf8);
    static std::string strip(std::string_view utf8);
    static std::vector<std::string> stripEach(const std::vector<std::string>& lines);
    // Strips in place; cheap when there is nothing to strip.
    static void stripInPlace(std::string& utf8);
};

} // namespace quilm
