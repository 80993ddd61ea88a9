#pragma once

#include <string>
#include <string_view>
#include <vector>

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

    // The addresses of a header's address list, split at commas outside quoted strings,
    // comments and angle brackets, so "Wynne, Conor" <c@x> stays one. A group's name ("Team:")
    // and its closing ";" are dropped and its members kept. Pieces come without surrounding
    // whitespace; empty ones are left out.
    static std::vector<std::string_view> splitAddressList(std::string_view value);
};

} // namespace quilm
