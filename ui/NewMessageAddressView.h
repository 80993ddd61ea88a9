#pragma once

#include "platform/kit/Button.h"
#include "platform/kit/TextField.h"
#include "platform/kit/View.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quilm {

// One recipient row of the composer: a button that shows (and lets the user change) the
// address type, and the address field. The row points into the composer's list of its type;
// index -1 is the empty entry row where a new address is typed.
class NewMessageAddressView : public kit::View {
public:
    enum AddressType : std::int32_t { To = 0, Cc = 1, Bcc = 2 };

    NewMessageAddressView();

    std::int32_t addressType = To;
    std::int32_t addressIndex = -1;

    std::shared_ptr<kit::Button> typeButton;
    std::shared_ptr<kit::TextField> addressField;
    // Opens the contacts to choose an address for this row.
    std::shared_ptr<kit::Button> contactButton;

    // Sets the type and shows its label on the type button.
    void setAddressType(std::int32_t type, const std::string& label);
    bool isEntryRow() const { return addressIndex < 0; }
};

} // namespace quilm
