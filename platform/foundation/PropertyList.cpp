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
        // An iterator: plist_array_get_item walks the array from its start each time.
        PropertyList::Array array;
        array.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        if (!iter) {
            return std::nullopt;
        }
        bool ok = true;
        while (ok) {
            plist_t item = nullptr;
            plist_array_next_item(node, iter, &item);
            if (!item) {
                break;
            }
            auto converted = fromNode(item, depth + 1);
            if (converted) {
                array.push_back(std::move(*converted));
            } else {
                ok = false;
            }
        }
        std::free(iter);
        if (!ok) {
            return std::nullopt;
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

// libplist reads a binary plist by following its references recursively and builds a separate
// copy of an object for every reference to it, and it asserts on a dictionary key that holds a
// NUL. This scan goes over the same structure first, without recursion and each object once:
// it checks the trailer, every offset, each object's extent and references, refuses cycles,
// nesting beyond kMaxDepth and anything whose expansion would pass the bounds, and notes the
// strings that hold a NUL so that the caller can end them there.
class BinaryScan {
public:
    // A string object that is to end at its first NUL.
    struct Cut {
        std::uint64_t index;
        unsigned type;
        std::uint64_t body;   // offset of its first character
        std::uint64_t length; // in characters (bytes or UTF-16 code units)
    };

    explicit BinaryScan(std::string_view data)
        : p_(reinterpret_cast<const std::uint8_t*>(data.data())), size_(data.size()) {}

    bool run();
    bool hasCuts() const { return !cuts_.empty(); }
    // The plist with the strings cut (see noteNul).
    std::string withCuts() const;

private:
    struct Object {
        std::uint64_t offset = 0; // of the marker
        unsigned type = 0;        // the marker's high nibble
        std::uint64_t count = 0;  // bytes, code units, entries or references, by type
        std::uint64_t body = 0;   // offset of what follows the marker and its count
    };
    // What a reachable object expands to; `done` stays false while it is being expanded.
    struct Expansion {
        std::uint64_t nodes = 0;
        std::uint64_t bytes = 0;
        int height = 0; // containers on the longest path down, itself included
        bool done = false;
    };
    struct Frame {
        std::uint64_t index = 0;
        Object object;
        std::uint64_t references = 0; // how many follow the body
        std::uint64_t next = 0;
        Expansion sum;
    };

    bool readObject(std::uint64_t index, Object& object) const;
    bool visit(std::uint64_t index, Expansion*& known, Frame& frame);
    void noteNul(std::uint64_t index, const Object& object);
    std::uint8_t markerOf(std::uint64_t index) const {
        return p_[bigEndian(p_ + table_ + index * offsetSize_, offsetSize_)];
    }
    std::uint64_t reference(const Frame& frame, std::uint64_t r) const {
        return bigEndian(p_ + frame.object.body + r * refSize_, refSize_);
    }

    static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
        return a > std::numeric_limits<std::uint64_t>::max() - b
                   ? std::numeric_limits<std::uint64_t>::max()
                   : a + b;
    }
    static bool isContainer(unsigned type) { return type == 0xA || type == 0xC || type == 0xD; }
    static bool isString(unsigned type) { return type == 0x5 || type == 0x6; }

    const std::uint8_t* p_;
    std::size_t size_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t table_ = 0; // offset of the offset table, where objects end
    std::unordered_map<std::uint64_t, Expansion> seen_;
    std::uint64_t referencesSeen_ = 0;
    std::uint64_t bytesSeen_ = 0;
    std::vector<Cut> cuts_;
};

bool BinaryScan::run() {
    if (size_ < kBinaryMagic.size() + 32) {
        return false;
    }
    const std::uint8_t* trailer = p_ + size_ - 32;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = bigEndian(trailer + 8, 8);
    top_ = bigEndian(trailer + 16, 8);
    table_ = bigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objectCount_ == 0 ||
        top_ >= objectCount_ || table_ <= kBinaryMagic.size() || table_ > size_ - 32 ||
        objectCount_ > (size_ - 32 - table_) / offsetSize_) {
        return false;
    }
    for (std::uint64_t i = 0; i < objectCount_; ++i) {
        const std::uint64_t offset = bigEndian(p_ + table_ + i * offsetSize_, offsetSize_);
        if (offset < kBinaryMagic.size() || offset >= table_) {
            return false;
        }
    }

    Expansion* known = nullptr;
    Frame first;
    if (!visit(top_, known, first)) {
        return false;
    }
    std::vector<Frame> stack;
    if (!known) {
        stack.push_back(first);
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.references) {
            const std::uint64_t r = frame.next++;
            const std::uint64_t child = reference(frame, r);
            // A dictionary's keys come first; libplist takes nothing but a string for a key.
            if (frame.object.type == 0xD && r < frame.object.count &&
                (child >= objectCount_ || !isString(markerOf(child) >> 4))) {
                return false;
            }
            Frame next;
            if (!visit(child, known, next)) {
                return false;
            }
            if (known) {
                frame.sum.nodes = add(frame.sum.nodes, known->nodes);
                frame.sum.bytes = add(frame.sum.bytes, known->bytes);
                frame.sum.height = std::max(frame.sum.height, known->height);
                continue;
            }
            if (stack.size() >= static_cast<std::size_t>(PropertyList::kMaxDepth)) {
                return false;
            }
            stack.push_back(next);
            continue;
        }
        Expansion& result = seen_[frame.index];
        result.nodes = add(frame.sum.nodes, 1);
        result.bytes = frame.sum.bytes;
        result.height = frame.sum.height + 1;
        result.done = true;
        if (result.nodes > PropertyList::kMaxExpandedNodes ||
            result.bytes > PropertyList::kMaxExpandedBytes ||
            result.height > PropertyList::kMaxDepth) {
            return false;
        }
        const Expansion done = result;
        stack.pop_back();
        if (!stack.empty()) {
            Frame& parent = stack.back();
            parent.sum.nodes = add(parent.sum.nodes, done.nodes);
            parent.sum.bytes = add(parent.sum.bytes, done.bytes);
            parent.sum.height = std::max(parent.sum.height, done.height);
        }
    }
    return true;
}

// Looks at a reference. A finished object gives its expansion in `known`; a leaf is finished
// here. A container met for the first time is described in `frame` for the caller to push,
// and one still being expanded is a cycle.
//
// Every object met counts at least once in the expansion, and so do the references and the
// bytes of each: past a bound the scan stops, so that its own work stays within the bounds
// however the objects overlap.
bool BinaryScan::visit(std::uint64_t index, Expansion*& known, Frame& frame) {
    known = nullptr;
    if (index >= objectCount_) {
        return false;
    }
    if (const auto it = seen_.find(index); it != seen_.end()) {
        if (!it->second.done) {
            return false;
        }
        known = &it->second;
        return true;
    }
    if (seen_.size() >= PropertyList::kMaxExpandedNodes) {
        return false;
    }
    Object object;
    if (!readObject(index, object)) {
        return false;
    }
    if (isContainer(object.type)) {
        const std::uint64_t references = object.type == 0xD ? object.count * 2 : object.count;
        referencesSeen_ = add(referencesSeen_, references);
        if (referencesSeen_ >= PropertyList::kMaxExpandedNodes) {
            return false;
        }
        seen_[index]; // being expanded
        frame.index = index;
        frame.object = object;
        frame.references = references;
        return true;
    }
    Expansion leaf;
    leaf.nodes = 1;
    leaf.done = true;
    if (object.type == 0x4 || object.type == 0x5) {
        leaf.bytes = object.count;
    } else if (object.type == 0x6) {
        leaf.bytes = object.count * 3; // the most UTF-8 that a UTF-16 unit becomes
    }
    bytesSeen_ = add(bytesSeen_, leaf.bytes);
    if (bytesSeen_ > PropertyList::kMaxExpandedBytes) {
        return false;
    }
    if (isString(object.type)) {
        noteNul(index, object);
    }
    known = &(seen_[index] = leaf);
    return true;
}

// Reads the marker of object `index` and checks that the object lies before the offset table.
bool BinaryScan::readObject(std::uint64_t index, Object& object) const {
    object.offset = bigEndian(p_ + table_ + index * offsetSize_, offsetSize_);
    const std::uint8_t marker = p_[object.offset];
    object.type = marker >> 4;
    const unsigned info = marker & 0xF;
    std::uint64_t pos = object.offset + 1;
    std::uint64_t unit = 1; // bytes per counted item
    switch (object.type) {
    case 0x0: // null, false, true, fill
        object.count = 0;
        break;
    case 0x1: // integers of 1 to 16 bytes
    case 0x2: // reals of 4 or 8 bytes
    case 0x3: // dates
        if (info > (object.type == 0x1 ? 4u : 3u)) {
            return false;
        }
        object.count = std::uint64_t{1} << info;
        break;
    case 0x8: // UIDs
        object.count = info + 1;
        break;
    case 0x4: // data
    case 0x5: // ASCII string
    case 0x6: // UTF-16 string
    case 0xA: // array
    case 0xC: // set
    case 0xD: // dictionary
        object.count = info;
        if (info == 0xF) {
            if (pos >= table_ || (p_[pos] >> 4) != 0x1 || (p_[pos] & 0xF) > 3) {
                return false;
            }
            const unsigned size = 1u << (p_[pos] & 0xF);
            if (pos + 1 + size > table_) {
                return false;
            }
            object.count = bigEndian(p_ + pos + 1, size);
            pos += 1 + size;
        }
        if (object.type == 0x6) {
            unit = 2;
        } else if (isContainer(object.type)) {
            unit = object.type == 0xD ? 2 * std::uint64_t{refSize_} : refSize_;
        }
        break;
    default:
        return false;
    }
    object.body = pos;
    return pos <= table_ && object.count <= (table_ - pos) / unit;
}

// Notes where a string ends at its first NUL: libplist keeps the NUL in its text, and a key
// holding one makes it assert. A value is cut at the NUL on conversion in any case. An empty
// UTF-16 string is noted too, since libplist refuses one.
void BinaryScan::noteNul(std::uint64_t index, const Object& object) {
    const std::uint8_t* text = p_ + object.body;
    std::uint64_t length = object.count;
    if (object.type == 0x5) {
        const void* nul = std::memchr(text, 0, object.count);
        if (nul) {
            length = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - text);
        }
    } else {
        for (std::uint64_t i = 0; i < object.count; ++i) {
            if (text[2 * i] == 0 && text[2 * i + 1] == 0) {
                length = i;
                break;
            }
        }
    }
    if (length != object.count || (object.type == 0x6 && length == 0)) {
        cuts_.push_back({index, object.type, object.body, length});
    }
}

void putBigEndian(std::string& out, std::uint64_t value, unsigned size) {
    for (unsigned i = size; i-- > 0;) {
        out += static_cast<char>(value >> (8 * i));
    }
}

// Objects may overlap, so a cut string is not changed where it stands: a shortened copy goes
// after the last object, and a new offset table after that names the copy in its place. An
// empty copy is an ASCII string, the one empty string libplist reads.
std::string BinaryScan::withCuts() const {
    std::string out(reinterpret_cast<const char*>(p_), table_);
    std::unordered_map<std::uint64_t, std::uint64_t> moved;
    for (const auto& cut : cuts_) {
        moved[cut.index] = out.size();
        const unsigned type = cut.length == 0 ? 0x5 : cut.type;
        if (cut.length < 15) {
            out += static_cast<char>(type << 4 | cut.length);
        } else {
            out += static_cast<char>(type << 4 | 0xF);
            out += '\x13';
            putBigEndian(out, cut.length, 8);
        }
        out.append(reinterpret_cast<const char*>(p_ + cut.body),
                   cut.length * (type == 0x6 ? 2 : 1));
    }
    const std::uint64_t table = out.size();
    const unsigned offsetSize = table >> 32 ? 8 : 4;
    for (std::uint64_t i = 0; i < objectCount_; ++i) {
        const auto it = moved.find(i);
        putBigEndian(out,
                     it != moved.end() ? it->second
                                       : bigEndian(p_ + table_ + i * offsetSize_, offsetSize_),
                     offsetSize);
    }
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize_);
    putBigEndian(out, objectCount_, 8);
    putBigEndian(out, top_, 8);
    putBigEndian(out, table, 8);
    return out;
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
        BinaryScan scan(data);
        if (!scan.run()) {
            return std::nullopt;
        }
        if (!scan.hasCuts()) {
            plist_from_bin(data.data(), length, &root);
        } else {
            const std::string cut = scan.withCuts();
            plist_from_bin(cut.data(), static_cast<std::uint32_t>(cut.size()), &root);
        }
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
    // Opening a FIFO for reading waits for a writer: open without waiting, refuse anything but
    // a regular file, and read that one in the ordinary blocking way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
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
