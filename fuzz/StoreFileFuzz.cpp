// Every store record reader on a file of arbitrary bytes. The first byte chooses the file; the
// rest is its content, written into a temporary home and loaded as the store would load it.
#include "platform/foundation/ApplicationHome.h"
#include "store/AttachmentInformation.h"
#include "store/FolderInformation.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/RuleInformation.h"
#include "store/StateInformation.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace quilm;

namespace {

// Fixed identifiers, so each case writes its file at exactly the path its reader builds from these
// same numbers.
constexpr int kAccount = 1;
constexpr int kFolder = 2;
constexpr int kMessage = 3;
constexpr int kPart = 1;

// The static local's initializer runs once per process, so the temporary home is made and set up
// only for the first input. mkdtemp fills in the XXXXXX in place, which is why the pattern is a
// writable array that is read again afterwards.
const std::string& home() {
    static const std::string path = [] {
        char pattern[] = "/tmp/quilm-fuzz-XXXXXX";
        if (!::mkdtemp(pattern) || !ApplicationHome::setUp(std::string(pattern) + "/home")) {
            std::abort();
        }
        return std::string(pattern) + "/home";
    }();
    return path;
}

// Any failure to open, write every byte or close aborts, so a reader is never run on a file that
// does not hold exactly the input. An empty input writes an empty file.
void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Called before the size check, so the home exists even when the first input is empty.
    home();
    if (size == 0) {
        return 0;
    }
    // The first byte picks one of eight readers and is then dropped, so the file holds only the
    // rest. For example, 0x0A gives 10 % 8 = 2, the message reader.
    const std::uint8_t which = data[0] % 8;
    ++data;
    --size;
    std::string path;
    switch (which) {
    case 0:
        path = MessageListInformation::getPath(kAccount, kFolder);
        put(path, data, size);
        (void)MessageListInformation::loadAll(kAccount, kFolder);
        break;
    case 1:
        path = FolderInformation::getPath(kAccount);
        put(path, data, size);
        (void)FolderInformation::loadAll(kAccount);
        break;
    case 2:
        path = MessageInformation::getPath(kAccount, kFolder, kMessage);
        put(path, data, size);
        (void)MessageInformation::loadAll(kAccount, kFolder, kMessage);
        break;
    case 3:
        path = AttachmentInformation::getPath(kAccount, kFolder, kMessage, kPart);
        put(path, data, size);
        (void)AttachmentInformation::loadAll(kAccount, kFolder, kMessage, kPart);
        break;
    case 4:
        path = RuleInformation::getPath(kAccount);
        put(path, data, size);
        (void)RuleInformation::loadAll(kAccount);
        break;
    case 5:
        path = ImapLogInformation::getPath(kAccount);
        put(path, data, size);
        (void)ImapLogInformation::loadAll(kAccount);
        break;
    case 6:
        path = StateInformation::getPath();
        put(path, data, size);
        (void)StateInformation::loadAll();
        break;
    default:
        // A file name is appended here to what getPath returns, unlike the other cases, which use
        // getPath as the file path.
        path = PopUIdInformation::getPath(kAccount) + "uidset.dat";
        put(path, data, size);
        (void)PopUIdInformation::loadAll(kAccount);
        break;
    }
    ::unlink(path.c_str());
    return 0;
}
