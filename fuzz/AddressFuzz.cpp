// The pieces of an address as a user or a header wrote it, from arbitrary text.
#include "codec/AddressUtil.h"

#include <cstdint>
#include <string>

using quilm::AddressUtil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    (void)AddressUtil::nameFromAddress(input);
    (void)AddressUtil::addressFromAddress(input);
    (void)AddressUtil::getFirstName(input);
    (void)AddressUtil::getLastName(input);
    return 0;
}
