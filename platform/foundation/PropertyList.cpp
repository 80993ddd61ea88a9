#include "platform/foundation/PropertyList.h"

#include "platform/foundation/Text.h"

#include <plist/plist.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace quilm {

namespace {

// Plist dates count from 2001-01-01; ours from 1970-01-01.
constexpr double kReferenceDateOffset = 978307200.0;
constexpr std::string_view kBinaryMagic = "bplist00";

struct NodeDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Strings reach libplist as C strings, so a NUL would silently cut them; on the way in we cut
// at the NUL ourselves so that anything read can be written again.
std::string cleanText(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    return Text::utf16ToUtf8(Text::utf8ToUtf16(text));
}

Node toNode(const PropertyList::Value& value, int depth, std::string& error);

Node containerToNode(const PropertyList::Array& array, int depth, std::string& error) {
    Node node(plist_new_array());
    for (const auto& item : array) {
        Node child = toNode(item, depth + 1, error);
        if (!child) {
            return nullptr;
        }
        plist_array_append_item(node.get(), child.release());
    }
    return node;
}

Node containerToNode(const PropertyList::Dictionary& dictionary, int depth, std::string& error) {
    Node node(plist_new_dict());
    for (const auto& [key, item] : dictionary) {
        if (key.find('\0') != std::string::npos) {
            error = "a dictionary key contains a NUL character";
            return nullptr;
        }
        Node child = toNode(item, depth + 1, error);
        if (!child) {
            return nullptr;
        }
        plist_dict_set_item(node.get(), cleanText(key).c_str(), child.release());
    }
    return node;
}

Node dateToNode(PropertyList::Date date, std::string& error) {
    const double t = date.secondsSince1970 - kReferenceDateOffset;
    double seconds = std::isfinite(t) ? std::floor(t) : 0;
    long micros = std::lround((t - seconds) * 1e6);
    if (micros >= 1000000) {
        seconds += 1;
        micros = 0;
    }
    if (!std::isfinite(t) || seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max()) {
        error = "a date is out of the range a property list can hold";
        return nullptr;
    }
    return Node(
        plist_new_date(static_cast<std::int32_t>(seconds), static_cast<std::int32_t>(micros)));
}

bool isContainer(const PropertyList::Value& value) {
    return value.is<PropertyList::Dictionary>() || value.is<PropertyList::Array>();
}

// `depth` counts the containers around the value, the value itself included.
Node toNode(const PropertyList::Value& value, int depth, std::string& error) {
    if (isContainer(value) && depth > PropertyList::kMaxDepth) {
        error = "containers are nested too deeply";
        return nullptr;
    }
    Node node;
    if (const auto* v = value.get<PropertyList::Dictionary>()) {
        node = containerToNode(*v, depth, error);
    } else if (const auto* v = value.get<PropertyList::Array>()) {
        node = containerToNode(*v, depth, error);
    } else if (const auto* v = value.get<std::string>()) {
        if (v->find('\0') != std::string::npos) {
            error = "a string contains a NUL character";
            return nullptr;
        }
        node.reset(plist_new_string(cleanText(*v).c_str()));
    } else if (const auto* v = value.get<std::int64_t>()) {
        node.reset(plist_new_uint(static_cast<std::uint64_t>(*v)));
    } else if (const auto* v = value.get<double>()) {
        node.reset(plist_new_real(*v));
    } else if (const auto* v = value.get<bool>()) {
        node.reset(plist_new_bool(*v ? 1 : 0));
    } else if (const auto* v = value.get<Bytes>()) {
        node.reset(plist_new_data(reinterpret_cast<const char*>(v->data()), v->size()));
    } else if (const auto* v = value.get<PropertyList::Date>()) {
        node = dateToNode(*v, error);
    }
    if (!node && error.empty()) {
        error = "out of memory";
    }
    return node;
}

std::optional<PropertyList::Value> fromNode(plist_t node, int depth) {
    if (!node) {
        return std::nullopt;
    }
    const plist_type type = plist_get_node_type(node);
    if ((type == PLIST_ARRAY || type == PLIST_DICT) && depth > PropertyList::kMaxDepth) {
        return std::nullopt;
    }
    switch (type) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PropertyList::Value(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return PropertyList::Value(static_cast<std::int64_t>(u));
    }
    case PLIST_UID: {
        std::uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return PropertyList::Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PropertyList::Value(d);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PropertyList::Value(text ? cleanText(std::string_view(text, length)) : "");
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* data = plist_get_data_ptr(node, &length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return PropertyList::Value(data ? Bytes(bytes, bytes + length) : Bytes());
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        return PropertyList::Value(
            PropertyList::Date{seconds + micros / 1e6 + kReferenceDateOffset});
    }
    case PLIST_ARRAY: {
        PropertyList::Array array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            auto item = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return std::nullopt;
            }
            array.push_back(std::move(*item));
        }
        return PropertyList::Value(std::move(array));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter) {
            return std::nullopt;
        }
        bool ok = true;
        while (ok) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            auto converted = fromNode(item, depth + 1);
            if (converted && key) {
                dictionary.insert_or_assign(cleanText(key), std::move(*converted));
            } else {
                ok = false;
            }
            std::free(key);
        }
        std::free(iter);
        if (!ok) {
            return std::nullopt;
        }
        return PropertyList::Value(std::move(dictionary));
    }
    default:
        return std::nullopt;
    }
}

std::uint64_t bigEndian(const std::uint8_t* p, unsigned size) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// libplist parses and frees nested containers recursively, so a small file of deep nesting
// would overflow the stack. These scans refuse such input before libplist sees it.

bool xmlNestingWithinLimit(std::string_view xml) {
    int depth = 0;
    std::size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        const bool comment = xml.substr(i, 4) == "<!--";
        if (comment || xml.substr(i, 9) == "<![CDATA[") {
            const std::size_t end = xml.find(comment ? "-->" : "]]>", i + 4);
            if (end == std::string_view::npos) {
                return true; // unterminated: the parser refuses it
            }
            i = end + 3;
            continue;
        }
        const bool closing = i + 1 < xml.size() && xml[i + 1] == '/';
        const std::size_t nameStart = i + (closing ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < xml.size() && std::isalpha(static_cast<unsigned char>(xml[nameEnd]))) {
            ++nameEnd;
        }
        const std::string name = Text::asciiLower(xml.substr(nameStart, nameEnd - nameStart));
        i = nameEnd;
        if (name != "array" && name != "dict") {
            continue;
        }
        const std::size_t close = xml.find('>', nameEnd);
        if (close == std::string_view::npos) {
            return true;
        }
        if (closing) {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (xml[close - 1] != '/' && ++depth > PropertyList::kMaxDepth) {
            return false;
        }
        i = close + 1;
    }
    return true;
}

// Follows the object references of a binary plist from its top object, without recursion.
// Refuses reference cycles and structure it cannot follow; both are damage anyway.
bool binaryNestingWithinLimit(std::string_view data) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t n = data.size();
    if (n < kBinaryMagic.size() + 32) {
        return false;
    }
    const std::uint8_t* trailer = p + n - 32;
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    const std::uint64_t objectCount = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    const std::uint64_t table = bigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= objectCount ||
        table < kBinaryMagic.size() || table > n - 32 ||
        objectCount > (n - 32 - table) / offsetSize) {
        return false;
    }

    // The references of a container object; none for other objects.
    auto references = [&](std::uint64_t index, std::vector<std::uint64_t>& out, bool& container) {
        out.clear();
        container = false;
        const std::uint64_t offset = bigEndian(p + table + index * offsetSize, offsetSize);
        if (offset < kBinaryMagic.size() || offset >= table) {
            return false;
        }
        const std::uint8_t marker = p[offset];
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD) {
            return true;
        }
        container = true;
        std::uint64_t count = marker & 0xF;
        std::uint64_t pos = offset + 1;
        if (count == 0xF) {
            if (pos >= table || (p[pos] >> 4) != 0x1 || (p[pos] & 0xF) > 3) {
                return false;
            }
            const unsigned size = 1u << (p[pos] & 0xF);
            if (pos + 1 + size > table) {
                return false;
            }
            count = bigEndian(p + pos + 1, size);
            pos += 1 + size;
        }
        const std::uint64_t available = (table - pos) / refSize;
        const std::uint64_t refs = type == 0xD ? count * 2 : count;
        if (count > available || refs > available) {
            return false;
        }
        out.reserve(refs);
        for (std::uint64_t r = 0; r < refs; ++r) {
            const std::uint64_t ref = bigEndian(p + pos + r * refSize, refSize);
            if (ref >= objectCount) {
                return false;
            }
            out.push_back(ref);
        }
        return true;
    };

    // Containers on the longest path down from each object (its height), remembered so that
    // shared objects are walked once.
    constexpr int kInProgress = -1;
    std::unordered_map<std::uint64_t, int> height;
    struct Frame {
        std::uint64_t index;
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
        int tallest = 0;
    };
    std::vector<Frame> stack;
    bool container = false;
    stack.push_back({top, {}});
    if (!references(top, stack.back().children, container)) {
        return false;
    }
    height[top] = kInProgress;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            const int h = frame.tallest + 1;
            height[frame.index] = h;
            stack.pop_back();
            if (h > PropertyList::kMaxDepth) {
                return false;
            }
            if (!stack.empty()) {
                stack.back().tallest = std::max(stack.back().tallest, h);
            }
            continue;
        }
        const std::uint64_t child = frame.children[frame.next++];
        if (const auto it = height.find(child); it != height.end()) {
            if (it->second == kInProgress) {
                return false;
            }
            frame.tallest = std::max(frame.tallest, it->second);
            continue;
        }
        std::vector<std::uint64_t> grandchildren;
        if (!references(child, grandchildren, container)) {
            return false;
        }
        if (grandchildren.empty()) {
            const int h = container ? 1 : 0;
            height[child] = h;
            frame.tallest = std::max(frame.tallest, h);
            continue;
        }
        if (stack.size() >= static_cast<std::size_t>(PropertyList::kMaxDepth)) {
            return false;
        }
        height[child] = kInProgress;
        stack.push_back({child, std::move(grandchildren)});
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

const PropertyList::Value* PropertyList::Value::find(const std::string& key) const {
    const auto* dictionary = get<Dictionary>();
    if (!dictionary) {
        return nullptr;
    }
    const auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
}

std::optional<double> PropertyList::Value::numberValue() const {
    if (const auto* v = get<std::int64_t>()) {
        return static_cast<double>(*v);
    }
    if (const auto* v = get<double>()) {
        return *v;
    }
    if (const auto* v = get<bool>()) {
        return *v ? 1.0 : 0.0;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PropertyList::Value::integerValue() const {
    if (const auto* v = get<std::int64_t>()) {
        return *v;
    }
    if (const auto* v = get<bool>()) {
        return *v ? 1 : 0;
    }
    if (const auto* v = get<double>()) {
        // 2^63 is exact as a double; anything at or beyond it does not fit.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::isfinite(*v) && *v > -kLimit - 1024 && *v < kLimit) {
            const double truncated = std::trunc(*v);
            if (truncated >= -kLimit) {
                return static_cast<std::int64_t>(truncated);
            }
        }
    }
    return std::nullopt;
}

bool PropertyList::Value::operator==(const Value& other) const {
    return storage_ == other.storage_;
}

std::optional<PropertyList::Value> PropertyList::fromData(std::string_view data) {
    if (data.empty() || data.size() > kMaxFileSize) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(data.size());
    if (data.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        if (!binaryNestingWithinLimit(data)) {
            return std::nullopt;
        }
        plist_from_bin(data.data(), length, &root);
    } else {
        if (!xmlNestingWithinLimit(data)) {
            return std::nullopt;
        }
        plist_from_xml(data.data(), length, &root);
    }
    Node owner(root);
    return fromNode(root, 1);
}

std::optional<PropertyList::Value> PropertyList::readFromFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return fromData(data);
}

std::optional<std::string> PropertyList::xmlData(const Value& value, std::string* error) {
    std::string why;
    Node node = toNode(value, 1, why);
    if (node) {
        char* xml = nullptr; // libplist writes nothing into a pointer that is already set
        std::uint32_t length = 0;
        plist_to_xml(node.get(), &xml, &length);
        if (xml && length > 0) {
            std::string out(xml, length);
            plist_to_xml_free(xml);
            return out;
        }
        plist_to_xml_free(xml);
        why = "the XML property list writer failed";
    }
    if (error) {
        *error = why;
    }
    return std::nullopt;
}

std::optional<Bytes> PropertyList::binaryData(const Value& value, std::string* error) {
    std::string why;
    Node node = toNode(value, 1, why);
    if (node) {
        char* bin = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(node.get(), &bin, &length);
        if (bin && length > 0) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(bin);
            Bytes out(bytes, bytes + length);
            plist_to_bin_free(bin);
            return out;
        }
        plist_to_bin_free(bin);
        why = "the binary property list writer failed";
    }
    if (error) {
        *error = why;
    }
    return std::nullopt;
}

bool PropertyList::isValidForBinary(const Value& value, std::string* error) {
    const auto bin = binaryData(value, error);
    if (!bin) {
        return false;
    }
    plist_t back = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bin->data()),
                   static_cast<std::uint32_t>(bin->size()), &back);
    if (!back) {
        if (error) {
            *error = "the binary property list does not read back";
        }
        return false;
    }
    plist_free(back);
    return true;
}

bool PropertyList::writeToFile(const Value& value, const std::string& path, unsigned mode,
                               std::string* error) {
    const auto xml = xmlData(value, error);
    if (!xml) {
        return false;
    }
    std::string tempPath = path + ".XXXXXX";
    const int fd = ::mkstemp(tempPath.data());
    if (fd < 0) {
        if (error) {
            *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    const bool written = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, *xml);
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int failure = !written ? writeErrno : errno;
        ::unlink(tempPath.c_str());
        if (error) {
            *error = "cannot write " + path + ": " + std::strerror(failure);
        }
        return false;
    }
    return true;
}

} // namespace quilm
