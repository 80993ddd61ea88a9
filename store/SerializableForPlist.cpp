/*
 * Implements the shared save and load of settings records kept as property-list dictionaries.
 * saveDictionary validates the dictionary for the binary format, then takes the store lock and
 * writes with mode 0600; loadDictionary accepts only a top-level dictionary. The typed getters
 * look up one key and fall back to 0, false or empty when it is missing or of the wrong kind, so
 * concrete records can read every field without checks.
 */
#include "store/SerializableForPlist.h"

#include "platform/foundation/Diagnostics.h"
#include "store/StoreLock.h"

#include <limits>

namespace quilm {

namespace {

const PropertyList::Value* member(const PropertyList::Dictionary& d, const char* key) {
    const auto it = d.find(key);
    // The pointer refers into `d`, so it is only good while `d` is alive and unchanged.
    return it == d.end() ? nullptr : &it->second;
}

} // namespace

bool SerializableForPlist::saveDictionary(const PropertyList::Dictionary& dictionary,
                                          const std::string& path) {
    const PropertyList::Value value(dictionary);
    std::string error;
    // Validation comes first, so a value that cannot be written costs neither the lock nor a
    // write.
    if (!PropertyList::isValidForBinary(value, &error)) {
        // The error names the fault (a NUL, a date out of range), never a value.
        Diagnostics::warning(Diagnostics::Area::Store,
                             "settings not saved to " + path + ": " + error);
        return false;
    }
    // Settings hold the id counters: only the home's one writer may change them.
    return StoreLock::ensureHeld() && PropertyList::writeToFile(value, path, 0600);
}

std::optional<PropertyList::Dictionary>
SerializableForPlist::loadDictionary(const std::string& path) {
    auto value = PropertyList::readFromFile(path);
    if (!value) {
        return std::nullopt;
    }
    auto* dictionary = value->get<PropertyList::Dictionary>();
    if (!dictionary) {
        return std::nullopt;
    }
    // The dictionary is moved out of the parsed value rather than copied.
    return std::move(*dictionary);
}

int SerializableForPlist::intFor(const PropertyList::Dictionary& d, const char* key) {
    const auto* value = member(d, key);
    const auto n = value ? value->integerValue() : std::nullopt;
    // E.g. 3000000000 is out of int range and reads as 0, just like a missing key.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(*n);
}

bool SerializableForPlist::boolFor(const PropertyList::Dictionary& d, const char* key) {
    const auto* value = member(d, key);
    const auto n = value ? value->numberValue() : std::nullopt;
    // Any non-zero number is true, so a stored 0.5 or 2 reads as true.
    return n && *n != 0;
}

double SerializableForPlist::doubleFor(const PropertyList::Dictionary& d, const char* key) {
    const auto* value = member(d, key);
    return value ? value->numberValue().value_or(0.0) : 0.0;
}

std::optional<std::string>
SerializableForPlist::optionalStringFor(const PropertyList::Dictionary& d, const char* key) {
    const auto* value = member(d, key);
    const auto* text = value ? value->get<std::string>() : nullptr;
    // Unlike stringFor, this tells a missing or non-string key apart from an empty string.
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string SerializableForPlist::stringFor(const PropertyList::Dictionary& d, const char* key) {
    return optionalStringFor(d, key).value_or(std::string());
}

std::string SerializableForPlist::secretFor(const PropertyList::Dictionary& d, const char* key) {
    std::string secret = stringFor(d, key);
    Diagnostics::addSecret(secret);
    return secret;
}

std::vector<std::string> SerializableForPlist::stringListFor(const PropertyList::Dictionary& d,
                                                             const char* key) {
    std::vector<std::string> list;
    const auto* value = member(d, key);
    const auto* array = value ? value->get<PropertyList::Array>() : nullptr;
    if (array) {
        for (const auto& item : *array) {
            if (const auto* text = item.get<std::string>()) {
                list.push_back(*text);
            }
        }
    }
    return list;
}

} // namespace quilm
