/*
 * Keeps the list of address-book completions for the recipient text and updates it as that text
 * changes. setSource chooses between a full search and narrowing. A full search reads every person
 * from the provider and keeps each e-mail that starts with the text. Narrowing only drops entries
 * from the last result. The isSearched_ flag links the two: search sets it, and clear or a text
 * that no longer extends the previous one resets it.
 */
#include "ops/NewMessageViewAddressSuggester.h"

#include "platform/foundation/Text.h"

#include <utility>

namespace quilm {

NewMessageViewAddressSuggester::NewMessageViewAddressSuggester()
    : NewMessageViewAddressSuggester(&AddressBook::copyArrayOfAllPeople) {}

NewMessageViewAddressSuggester::NewMessageViewAddressSuggester(PeopleProvider people)
    : people_(std::move(people)) {}

void NewMessageViewAddressSuggester::setSource(const std::string& text) {
    if (text == source_) {
        return;
    }
    // Example: after "ann" was searched, "anna" keeps the flag and narrows, while "an" or "bob"
    // clears it and searches again.
    if (isSearched_ && !Text::hasPrefix(text, source_)) {
        isSearched_ = false;
    }
    source_ = text;
    if (isSearched_) {
        narrow();
    } else {
        search();
    }
}

void NewMessageViewAddressSuggester::clear() {
    addresses_.clear();
    isSearched_ = false;
}

std::optional<NewMessageViewAddressSuggesterData>
NewMessageViewAddressSuggester::dataForRow(std::ptrdiff_t index) const {
    // Negative or too-large rows give nothing instead of reading out of range.
    if (index < 0 || static_cast<std::size_t>(index) >= addresses_.size()) {
        return std::nullopt;
    }
    return addresses_[static_cast<std::size_t>(index)];
}

// The user only extended the text, so entries can only drop out; the address book is not read.
void NewMessageViewAddressSuggester::narrow() {
    // Walks from the back so erasing index i leaves the indices still to visit unchanged; the i--
    // > 0 test stops after index 0.
    for (std::size_t i = addresses_.size(); i-- > 0;) {
        if (addresses_[i].address.find(source_) == std::string::npos) {
            addresses_.erase(addresses_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void NewMessageViewAddressSuggester::search() {
    addresses_.clear();
    const std::vector<AddressBook::Person> people =
        people_ ? people_() : std::vector<AddressBook::Person>();
    for (const auto& person : people) {
        const std::string name = person.compositeName();
        for (const auto& email : person.emails) {
            if (Text::hasPrefix(email.value, source_)) {
                addresses_.push_back(
                    {name, AddressBook::copyLocalizedLabel(email.label), email.value});
            }
        }
    }
    isSearched_ = true;
}

} // namespace quilm
