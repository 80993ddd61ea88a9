/*
 * Keeps the address book as one JSON array file in the application home. Reading is tolerant, and
 * writing always replaces the whole file. Reading opens the file without blocking, accepts only a
 * regular file, and parses without exceptions. personFromJson keeps the valid members of an entry,
 * and personToJson leaves out empty names. Writers build the whole document, write it to a
 * temporary file next to the book and rename it over the book. They do this under one mutex, so
 * addPerson's read, append and write cannot interleave with another write in this process. Each
 * public method catches std::exception and reports failure, or returns what was read.
 */
#include "platform/foundation/AddressBook.h"

#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/Text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm {

namespace {

using nlohmann::json;

// Serialises the read-change-write of addPerson against other writers in this process.
std::mutex& writeMutex() {
    // A function-local static, created on first use, so it exists before any writer locks it.
    static std::mutex m;
    return m;
}

std::string stringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    // A member that is missing and a member of another type both give an empty string.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file's JSON (a missing file reads as an empty array); nullopt when the file cannot be read
// or parsed.
std::optional<json> readDocument(const std::string& path) {
    // A FIFO in place of the book would block the open until a writer came: open without
    // waiting, refuse anything but a regular file, then read in the ordinary blocking way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file reads as an empty book. Any other open failure, such as denied
        // permission, is a read failure.
        return errno == ENOENT ? std::optional<json>(json::array()) : std::nullopt;
    }
    struct stat st {};
    // The flags are read first so that only O_NONBLOCK is cleared and the other flags stay as they
    // are.
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With false as the third argument, bad JSON gives a discarded value instead of an exception.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        return std::nullopt;
    }
    return document;
}

std::optional<AddressBook::Person> personFromJson(const json& entry) {
    // An entry that is not an object is dropped by the caller, which skips nullopt.
    if (!entry.is_object()) {
        return std::nullopt;
    }
    AddressBook::Person person;
    person.firstName = stringMember(entry, "firstName");
    person.lastName = stringMember(entry, "lastName");
    person.organization = stringMember(entry, "organization");
    const auto emails = entry.find("emails");
    if (emails != entry.end() && emails->is_array()) {
        for (const json& email : *emails) {
            if (!email.is_object()) {
                continue;
            }
            const auto value = email.find("value");
            if (value == email.end() || !value->is_string()) {
                continue;
            }
            // A missing or non-string label becomes empty, and the e-mail itself is still kept.
            person.emails.push_back({stringMember(email, "label"), value->get<std::string>()});
        }
    }
    return person;
}

json personToJson(const AddressBook::Person& person) {
    // Empty name fields are left out of the object, so they read back as empty strings.
    json entry = json::object();
    if (!person.firstName.empty()) {
        entry["firstName"] = person.firstName;
    }
    if (!person.lastName.empty()) {
        entry["lastName"] = person.lastName;
    }
    if (!person.organization.empty()) {
        entry["organization"] = person.organization;
    }
    json emails = json::array();
    for (const auto& email : person.emails) {
        emails.push_back({{"label", email.label}, {"value", email.value}});
    }
    // emails is always written, as an empty array when the person has none.
    entry["emails"] = std::move(emails);
    return entry;
}

bool writeAll(int fd, const std::string& data) {
    // write may take fewer bytes than asked. The loop continues from where it stopped until every
    // byte is written, retrying after a signal.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A crash mid-write must leave the old book, never half a new one.
bool writeDocument(const std::string& path, const json& document) {
    // Invalid UTF-8 in a name must not make the whole book unsavable.
    const std::string data = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // mkstemp replaces the six X's with a unique suffix. The temporary file therefore lies in the
    // book's own directory, and rename stays within one file system.
    std::string tempPath = path + ".XXXXXX";
    const int fd = ::mkstemp(tempPath.data()); // creates the file with mode 0600
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, data);
    // close is checked as well, since a write error can first be reported when the file is closed.
    const bool closed = ::close(fd) == 0;
    // On any failure the temporary file is unlinked, and the old book stays as it was.
    if (!written || !closed || ::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string AddressBook::Person::compositeName() const {
    // "Taro" and "Yamada" give "Taro Yamada". With only one of them, that one is returned as it
    // is. With neither, the organization is returned, which may also be empty.
    if (!firstName.empty() && !lastName.empty()) {
        return firstName + " " + lastName;
    }
    if (!firstName.empty() || !lastName.empty()) {
        return firstName + lastName;
    }
    return organization;
}

std::string AddressBook::filePath() {
    return ApplicationHome::path() + "/addressbook.json";
}

std::vector<AddressBook::Person> AddressBook::copyArrayOfAllPeople() {
    std::vector<Person> people;
    try {
        const auto document = readDocument(filePath());
        // A file that parses but is not an array reads as an empty book.
        if (!document || !document->is_array()) {
            return people;
        }
        for (const json& entry : *document) {
            if (auto person = personFromJson(entry)) {
                people.push_back(std::move(*person));
            }
        }
    } catch (const std::exception&) {
        // Whatever was read before the failure is still good.
    }
    return people;
}

bool AddressBook::saveAll(const std::vector<Person>& people) {
    // With an empty home, filePath() would be "/addressbook.json" at the file system root, so
    // saving is refused.
    if (ApplicationHome::path().empty()) {
        return false;
    }
    try {
        json document = json::array();
        for (const auto& person : people) {
            document.push_back(personToJson(person));
        }
        // The lock covers only the write. Building the document touches no shared state.
        std::lock_guard lock(writeMutex());
        return writeDocument(filePath(), document);
    } catch (const std::exception&) {
        return false;
    }
}

bool AddressBook::addPerson(const Person& person) {
    if (ApplicationHome::path().empty()) {
        return false;
    }
    try {
        // The lock also covers the read, so two concurrent addPerson calls cannot both read the
        // old book and lose one of the additions.
        std::lock_guard lock(writeMutex());
        const std::string path = filePath();
        auto document = readDocument(path);
        if (!document) {
            return false;
        }
        if (!document->is_array()) {
            return false;
        }
        // The person is appended to the parsed JSON rather than to a list of Person, so entries
        // that reading would skip stay in the file.
        document->push_back(personToJson(person));
        return writeDocument(path, *document);
    } catch (const std::exception&) {
        return false;
    }
}

std::string AddressBook::copyLocalizedLabel(const std::string& label) {
    // Matching ignores ASCII case and returns the lower-case form: "Work" gives "work", while
    // "Pager" is returned unchanged.
    static const char* const known[] = {"home", "work", "other", "mobile"};
    const std::string lower = Text::asciiLower(label);
    for (const char* name : known) {
        if (lower == name) {
            return name;
        }
    }
    return label;
}

} // namespace quilm
