#pragma once

#include "store/Serializable.h"

#include <string>

namespace quilm {

// A message known to be in an IMAP folder: its UID and sent date.
class ImapUId : public Serializable {
public:
    std::string uId;
    double date = 0;

    ImapUId() = default;
    ImapUId(std::string uId_, double date_) : uId(std::move(uId_)), date(date_) {}

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    int sizeOnFile() const;
};

} // namespace quilm
