#pragma once

#include <string>

namespace quilm {

// The pieces of an address as a user or a header wrote it: "Name <addr>" or "addr (Name)".
class AddressUtil {
public:
    // The display name, or the input itself when there is none.
    static std::string nameFromAddress(const std::string& address);
    // The bare address, or the input itself when none is found.
    static std::string addressFromAddress(const std::string& address);
    static std::string getFirstName(const std::string& address);
    static std::string getLastName(const std::string& address);
};

} // namespace quilm
