#pragma once

#include "ops/NewMessageViewAddressSuggesterData.h"
#include "platform/foundation/AddressBook.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

// Completions from the address book for the recipient text the user is typing. While the
// user only extends the text, the last search result is narrowed instead of searched again.
class NewMessageViewAddressSuggester {
public:
    using PeopleProvider = std::function<std::vector<AddressBook::Person>()>;

    // Searches the address book of the current application home.
    NewMessageViewAddressSuggester();
    explicit NewMessageViewAddressSuggester(PeopleProvider people);

    void setSource(const std::string& text);
    void clear();
    std::size_t dataCount() const { return addresses_.size(); }
    std::optional<NewMessageViewAddressSuggesterData> dataForRow(std::ptrdiff_t index) const;
    const std::string& source() const { return source_; }
    const std::vector<NewMessageViewAddressSuggesterData>& addresses() const { return addresses_; }
    bool isSearched() const { return isSearched_; }

private:
    void search();
    void narrow();

    PeopleProvider people_;
    std::string source_;
    std::vector<NewMessageViewAddressSuggesterData> addresses_;
    bool isSearched_ = false;
};

} // namespace quilm
