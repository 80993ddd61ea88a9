#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quilm {

// Finds the links a reader would tap in plain text: web addresses that start "http://" or
// "https://" (any case) and e-mail addresses "local@domain.tld". Works on the raw text, before
// any escaping, so a link such as "http://x.example/?a=1&b=2" is found whole.
//
// - A web address runs over the characters A-Z a-z 0-9 _ . ~ - ? & + = # / % : ; , @ ! $ ' ( ) *
//   after its scheme, whose next character must be a letter, digit, "_" or "-". Punctuation
//   that ends a sentence (. , ; : ! ? ') is not part of it at the end, nor is a ")" without its
//   "(" in the address, so "(see http://x.example/a)." gives "http://x.example/a".
// - An address is a run of A-Z a-z 0-9 . _ % + - before "@" (leading dots left out), and a
//   domain of at least two labels of letters, digits and "-", the last of two or more letters.
//
// One pass, no backtracking: every byte is looked at a bounded number of times, whatever the
// input (a megabyte of letters without "@", of "@", of "http://"). Links are ASCII, so bytes of
// other scripts, and invalid UTF-8, only end them.
class LinkFinder {
public:
    enum class Kind { Web, Address };
    struct Link {
        std::size_t begin = 0;
        std::size_t length = 0;
        Kind kind = Kind::Web;
        bool operator==(const Link&) const = default;
    };

    // The text must outlive the finder.
    explicit LinkFinder(std::string_view text) : text_(text) {}

    // The next link, in text order; links never overlap. Nothing once the text is done.
    std::optional<Link> next();

    // Every link at once; for small texts and tests (a large body is better read with next()).
    static std::vector<Link> findAll(std::string_view text);

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace quilm
