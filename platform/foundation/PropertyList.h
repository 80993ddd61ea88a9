#pragma once

#include "platform/foundation/File.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilm {

// Property lists: the settings files and the preference store. Files are written as XML and
// read in either the XML or the binary form. Nothing here throws; a failure is an empty result,
// with an error text where one helps.
//
// Limits of the format as we write it: strings and keys cannot hold NUL characters (writing one
// fails), invalid UTF-8 is written as U+FFFD, and dates keep whole seconds in XML.
class PropertyList {
public:
    // Seconds since 1970 UTC. A type of its own, because a plist tells dates and reals apart.
    struct Date {
        double secondsSince1970 = 0;
        bool operator==(const Date&) const = default;
    };

    class Value;
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value>;

    class Value {
    public:
        using Storage =
            std::variant<Dictionary, Array, std::string, std::int64_t, double, bool, Bytes, Date>;

        Value() = default; // an empty dictionary
        Value(Dictionary v) : storage_(std::move(v)) {}
        Value(Array v) : storage_(std::move(v)) {}
        Value(std::string v) : storage_(std::move(v)) {}
        Value(const char* v) : storage_(std::string(v)) {}
        Value(std::int64_t v) : storage_(v) {}
        Value(int v) : storage_(std::int64_t{v}) {}
        Value(double v) : storage_(v) {}
        Value(bool v) : storage_(v) {}
        Value(Bytes v) : storage_(std::move(v)) {}
        Value(Date v) : storage_(v) {}

        template <class T> bool is() const { return std::holds_alternative<T>(storage_); }
        // Nothing when the value holds another type.
        template <class T> const T* get() const { return std::get_if<T>(&storage_); }
        template <class T> T* get() { return std::get_if<T>(&storage_); }
        const Storage& storage() const { return storage_; }

        // The member of a dictionary; nothing for a missing key or a value that is no dictionary.
        const Value* find(const std::string& key) const;

        // Integers, reals and booleans are all numbers, as a plist's readers treat them.
        // integerValue truncates a real and refuses one that does not fit.
        std::optional<double> numberValue() const;
        std::optional<std::int64_t> integerValue() const;

        bool operator==(const Value& other) const;

    private:
        Storage storage_;
    };

    // Nested containers deeper than this are refused on reading and writing.
    static constexpr int kMaxDepth = 256;
    // A binary plist can refer to one object from many places, and reading it makes a copy
    // for every reference. A binary plist is refused when that expansion would pass either
    // bound: values (each container, dictionary key and scalar, counted once per reference to
    // it), or bytes of strings and data. Settings hold a few hundred values; a file that
    // shares nothing stays within the byte bound at any size we read.
    static constexpr std::uint64_t kMaxExpandedNodes = 100000;
    static constexpr std::uint64_t kMaxExpandedBytes = 64 * 1024 * 1024;
    // Larger files are not read.
    static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

    // XML or binary, told apart by the content. Nothing for damaged or foreign data.
    static std::optional<Value> fromData(std::string_view data);
    static std::optional<Value> readFromFile(const std::string& path);

    static std::optional<std::string> xmlData(const Value& value, std::string* error = nullptr);
    static std::optional<Bytes> binaryData(const Value& value, std::string* error = nullptr);

    // Whether the value survives serialisation as a binary plist; `error` says why not.
    static bool isValidForBinary(const Value& value, std::string* error = nullptr);

    // Writes XML through a temporary file in the same directory renamed over `path`, so a
    // crash leaves the old file or the new one, never a mix.
    static bool writeToFile(const Value& value, const std::string& path, unsigned mode = 0600,
                            std::string* error = nullptr);
};

} // namespace quilm
