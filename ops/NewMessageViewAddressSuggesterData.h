#pragma once

#include <string>

namespace quilm {

// One completion offered while a recipient is typed.
class NewMessageViewAddressSuggesterData {
public:
    std::string name;    // the contact's composite name, or empty
    std::string label;   // display text of the e-mail's label, such as "home"
    std::string address; // the e-mail address

    bool operator==(const NewMessageViewAddressSuggesterData&) const = default;
};

} // namespace quilm
