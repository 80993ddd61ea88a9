#include "codec/StringEncoding.h"

#include "platform/foundation/Text.h"

#include <unicode/ucnv.h>

#include <memory>
#include <unordered_map>

namespace quilm {

namespace {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Names come from mail headers; a bounded cache keeps a flood of odd names from growing it.
constexpr std::size_t kMaxCachedNames = 256;

// A converter is stateful and not thread-safe, and opening one costs far more than a short
// header conversion, so each thread keeps the ones it has used.
struct ThreadConverters {
    std::unordered_map<std::string, ConverterPtr> byConverterName;
    // Lower-case name as asked for -> canonical converter name, empty when unknown.
    std::unordered_map<std::string, std::string> canonicalByName;
    // The UTF-8 side of every conversion. Kept apart from byConverterName["UTF-8"] because a
    // UTF-8 to UTF-8 conversion needs two converter objects.
    ConverterPtr utf8Side;
};

ThreadConverters& threadConverters() {
    thread_local ThreadConverters converters;
    return converters;
}

ConverterPtr openStrict(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open(name, &err));
    if (U_FAILURE(err) || !c) {
        return nullptr;
    }
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
        return nullptr;
    }
    return c;
}

UConverter* converterFor(const std::string& converterName) {
    auto& cache = threadConverters().byConverterName;
    const auto found = cache.find(converterName);
    if (found != cache.end()) {
        return found->second.get();
    }
    ConverterPtr c = openStrict(converterName.c_str());
    UConverter* raw = c.get();
    if (raw) {
        cache.emplace(converterName, std::move(c));
    }
    return raw;
}

UConverter* utf8Side() {
    auto& side = threadConverters().utf8Side;
    if (!side) {
        side = openStrict("UTF-8");
    }
    return side.get();
}

// ICU reads "," as the start of converter options and may treat other punctuation as part of
// a data file path; charset names need none of it.
bool isPlausibleName(std::string_view name) {
    if (name.empty() || name.size() > UCNV_MAX_CONVERTER_NAME_LENGTH) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
                        c == '+';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Runs a whole conversion, growing `out` as needed. `sizeHint` is the first guess of the
// output size.
template <class Buffer>
bool convert(UConverter* target, UConverter* source, std::string_view input, std::size_t sizeHint,
             Buffer& out) {
    if (!target || !source) {
        return false;
    }
    if (input.empty()) {
        // ICU refuses a null source pointer, which an empty buffer may have.
        out.clear();
        return true;
    }
    UChar pivot[1024];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* in = input.data();
    const char* const inLimit = input.data() + input.size();
    out.resize(sizeHint < 16 ? 16 : sizeHint);
    std::size_t used = 0;
    bool reset = true;
    for (;;) {
        char* dest = reinterpret_cast<char*>(out.data()) + used;
        char* const destLimit = reinterpret_cast<char*>(out.data()) + out.size();
        UErrorCode err = U_ZERO_ERROR;
        ucnv_convertEx(target, source, &dest, destLimit, &in, inLimit, pivot, &pivotSource,
                       &pivotTarget, pivot + std::size(pivot), reset, true, &err);
        reset = false;
        used = static_cast<std::size_t>(dest - reinterpret_cast<char*>(out.data()));
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(err)) {
            return false;
        }
        out.resize(used);
        return true;
    }
}

} // namespace

StringEncoding StringEncoding::fromIANAName(std::string_view name) {
    if (!isPlausibleName(name)) {
        return {};
    }
    auto& converters = threadConverters();
    std::string key = Text::asciiLower(name);
    const auto found = converters.canonicalByName.find(key);
    if (found != converters.canonicalByName.end()) {
        return StringEncoding(found->second);
    }
    std::string canonical;
    if (ConverterPtr c = openStrict(key.c_str())) {
        UErrorCode err = U_ZERO_ERROR;
        const char* n = ucnv_getName(c.get(), &err);
        if (U_SUCCESS(err) && n && *n) {
            canonical = n;
            converters.byConverterName.try_emplace(canonical, std::move(c));
        }
    }
    if (converters.canonicalByName.size() >= kMaxCachedNames) {
        converters.canonicalByName.clear();
    }
    converters.canonicalByName.emplace(std::move(key), canonical);
    return StringEncoding(std::move(canonical));
}

StringEncoding StringEncoding::ascii() {
    return fromIANAName("US-ASCII");
}

StringEncoding StringEncoding::utf8() {
    return fromIANAName("UTF-8");
}

StringEncoding StringEncoding::iso2022JP() {
    return fromIANAName("ISO-2022-JP");
}

StringEncoding StringEncoding::shiftJIS() {
    return fromIANAName("Shift_JIS");
}

StringEncoding StringEncoding::utf16BigEndian() {
    return fromIANAName("UTF-16BE");
}

std::string StringEncoding::IANAName() const {
    if (!isValid()) {
        return {};
    }
    for (const char* standard : {"MIME", "IANA", "WINDOWS"}) {
        UErrorCode err = U_ZERO_ERROR;
        const char* name = ucnv_getStandardName(converterName_.c_str(), standard, &err);
        if (U_SUCCESS(err) && name && *name) {
            return name;
        }
    }
    return converterName_;
}

std::optional<std::string> StringEncoding::decode(std::string_view bytes) const {
    if (!isValid()) {
        return std::nullopt;
    }
    std::string out;
    // Two bytes of a Japanese encoding become three of UTF-8.
    if (!convert(utf8Side(), converterFor(converterName_), bytes, bytes.size() / 2 * 3 + 16, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> StringEncoding::encode(std::string_view text) const {
    if (!isValid()) {
        return std::nullopt;
    }
    Bytes out;
    if (!convert(converterFor(converterName_), utf8Side(), text, text.size() + 16, out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace quilm
