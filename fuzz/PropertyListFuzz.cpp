// Property lists from arbitrary bytes, XML or binary as the content says, through our reader:
// nothing may crash, hang or expand past the bounds, and what is read can be written again.
#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using quilm::PropertyList;

namespace {

std::uint64_t count(const PropertyList::Value& value) {
    std::uint64_t n = 1;
    if (const auto* array = value.get<PropertyList::Array>()) {
        for (const auto& item : *array) {
            n += count(item);
        }
    } else if (const auto* dictionary = value.get<PropertyList::Dictionary>()) {
        for (const auto& [key, item] : *dictionary) {
            n += 1 + count(item);
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto value = PropertyList::fromData(input);
    if (!value) {
        return 0;
    }
    // Duplicate keys collapse, so the values read never exceed what the bound allowed.
    if (input.substr(0, 8) == "bplist00" && count(*value) > PropertyList::kMaxExpandedNodes) {
        std::abort();
    }
    std::string error;
    if (!PropertyList::xmlData(*value, &error) && error.find("date") == std::string::npos) {
        std::abort(); // only a date beyond what XML holds may fail to be written
    }
    return 0;
}
