#pragma once

#include "store/Serializable.h"

#include <string>

namespace quilm {

// A server UID with the date of its message, as the UID stores keep them: string uId, double
// date (12 + 2 bytes per UTF-16 unit of the UID on file).
class DatedUId : public Serializable {
public:
    std::string uId;
    double date = 0;

    DatedUId() = default;
    DatedUId(std::string uId_, double date_) : uId(std::move(uId_)), date(date_) {}

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    int sizeOnFile() const;
};

} // namespace quilm
