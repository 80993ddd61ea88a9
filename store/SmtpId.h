#pragma once

#include <cstdint>

namespace quilm {

// An outgoing server that exists.
class SmtpId {
public:
    std::int32_t smtpId = 0;
};

} // namespace quilm
