#pragma once

#include "store/Serializable.h"

#include <string>

namespace quilm {

// One condition of a filing rule: which part of a message is searched, and for what.
class Condition : public Serializable {
public:
    enum Field : std::int32_t {
        AnyAddress = 0,
        From = 1,
        To = 2,
        Subject = 3,
        ReplyTo = 4,
        Cc = 5,
        Bcc = 6,
        Date = 7,
    };

    std::int32_t field = AnyAddress;
    std::string value;
    std::int32_t viewOrder = 0;

    Condition() = default;
    Condition(std::int32_t field_, std::string value_, std::int32_t viewOrder_ = 0)
        : field(field_), value(std::move(value_)), viewOrder(viewOrder_) {}

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    std::int32_t sizeOnFile() const;
};

} // namespace quilm
