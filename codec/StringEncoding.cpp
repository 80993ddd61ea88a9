#include "codec/StringEncoding.h"

#include "platform/foundation/Text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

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
    // The same converters with the substituting callback, for decodeLenient.
    std::unordered_map<std::string, ConverterPtr> lenientByConverterName;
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

// Writes U+FFFD for a malformed or unmapped sequence and counts it in the std::size_t the
// context points to. ICU's own substitute callback gives U+001A for some single-byte
// encodings, which a reader would not recognise.
void U_CALLCONV substituteAndCount(const void* context, UConverterToUnicodeArgs* args,
                                   const char* /*codeUnits*/, int32_t /*length*/,
                                   UConverterCallbackReason reason, UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) {
        return;
    }
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
    if (context) {
        ++*static_cast<std::size_t*>(const_cast<void*>(context));
    }
}

UConverter* converterFor(const std::string& converterName, bool lenient = false) {
    auto& converters = threadConverters();
    auto& cache = lenient ? converters.lenientByConverterName : converters.byConverterName;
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

// An escape sequence: ESC, intermediate bytes 0x20-0x2F, a final byte 0x30-0x7E. Its length at
// `at`, or 0.
std::size_t escapeLength(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size() || bytes[at] != '\x1b') {
        return 0;
    }
    std::size_t i = at + 1;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) {
        ++i;
    }
    if (i == at + 1 || i >= bytes.size() || bytes[i] < 0x30 || bytes[i] > 0x7E) {
        return 0;
    }
    return i + 1 - at;
}

// ISO-2022 text with every designation dropped that another follows at once: ICU refuses
// "ESC ( B ESC $ B", which joined encoded words and some mailers produce, though it only means
// the second designation. Nothing when there is none to drop.
std::optional<std::string> withoutIdleDesignations(std::string_view bytes) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t at = bytes.find('\x1b'); at != std::string_view::npos;
         at = bytes.find('\x1b', at + 1)) {
        const std::size_t n = escapeLength(bytes, at);
        if (n == 0 || escapeLength(bytes, at + n) == 0) {
            continue;
        }
        if (!out) {
            out.emplace();
            out->reserve(bytes.size());
        }
        out->append(bytes.substr(copied, at - copied));
        copied = at + n;
        at += n - 1;
    }
    if (out) {
        out->append(bytes.substr(copied));
    }
    return out;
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
    // Two bytes of a Japanese encoding become three of UTF-8; valid UTF-8 and ASCII stay the
    // size they are, and a large body gets no buffer half as large again.
    const bool sameSize = *this == utf8() || *this == ascii();
    const std::size_t hint = sameSize ? bytes.size() + 16 : bytes.size() / 2 * 3 + 16;
    if (!convert(utf8Side(), converterFor(converterName_), bytes, hint, out)) {
        // Only text that failed is searched for idle designations, so valid text costs nothing.
        if (isIso2022()) {
            if (const auto cleaned = withoutIdleDesignations(bytes)) {
                return decode(*cleaned);
            }
        }
        return std::nullopt;
    }
    return out;
}

std::string StringEncoding::decodeLenient(std::string_view bytes, std::size_t* replaced) const {
    std::size_t count = 0;
    if (replaced) {
        *replaced = 0;
    }
    if (!isValid()) {
        return {};
    }
    if (isIso2022()) {
        if (const auto cleaned = withoutIdleDesignations(bytes)) {
            return decodeLenient(*cleaned, replaced);
        }
    }
    UConverter* source = converterFor(converterName_, true);
    if (!source) {
        return {};
    }
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setToUCallBack(source, substituteAndCount, &count, nullptr, nullptr, &err);
    std::string out;
    if (U_FAILURE(err) || !convert(utf8Side(), source, bytes, bytes.size() / 2 * 3 + 16, out)) {
        return {};
    }
    if (replaced) {
        *replaced = count;
    }
    return out;
}

bool StringEncoding::isSingleByte() const {
    UConverter* c = isValid() ? converterFor(converterName_) : nullptr;
    return c && ucnv_getMaxCharSize(c) == 1;
}

bool StringEncoding::isIso2022() const {
    return converterName_.starts_with("ISO_2022");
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
