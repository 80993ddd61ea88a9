#pragma once

#include "store/DatedUId.h"

#include <string>

namespace quilm {

// A message known to be in an IMAP folder: its UID and sent date.
class ImapUId : public DatedUId {
public:
    using DatedUId::DatedUId;
};

} // namespace quilm
