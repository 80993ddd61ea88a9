#pragma once

#include <string>
#include <vector>

namespace quilm {

// The device's contacts: people with a name and labelled e-mail addresses, kept in
// addressbook.json in the application home. The file is a JSON array of people:
//
//   [
//     {
//       "firstName": "Taro",
//       "lastName": "Yamada",
//       "organization": "Example Inc.",
//       "emails": [
//         {"label": "home", "value": "taro@example.com"},
//         {"label": "work", "value": "yamada@example.co.jp"}
//       ]
//     }
//   ]
//
// Every member is optional. Reading keeps what is valid: an entry that is not an object is
// dropped, a name member that is not a string counts as absent, and an e-mail that is not an
// object or has no string "value" is dropped (a non-string label counts as no label). A missing
// or unreadable file is an empty book. No operation throws.
class AddressBook {
public:
    struct Email {
        std::string label;
        std::string value;
        bool operator==(const Email&) const = default;
    };

    struct Person {
        std::string firstName;
        std::string lastName;
        std::string organization;
        std::vector<Email> emails;

        // First and last name joined with a space, else the organization, else empty.
        std::string compositeName() const;
        bool operator==(const Person&) const = default;
    };

    static std::string filePath();
    static std::vector<Person> copyArrayOfAllPeople();
    // Replaces the whole book atomically (temporary file + rename, mode 0600).
    static bool saveAll(const std::vector<Person>& people);
    // Appends one person. Entries of the file that reading would skip are kept as they are;
    // a file that is not a JSON array is left alone and the call fails.
    static bool addPerson(const Person& person);
    // Display text for an e-mail label; a label we do not know is shown as it is.
    static std::string copyLocalizedLabel(const std::string& label);
};

} // namespace quilm
