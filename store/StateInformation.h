#pragma once

#include "store/Account.h"
#include "store/PushedView.h"
#include "store/Serializable.h"
#include "store/SmtpId.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm {

// What is not mail: the accounts and outgoing servers in order, the screens to restore and
// the current selection. Documents/state.dat.
class StateInformation : public Serializable {
public:
    static constexpr std::int32_t kNothingSelected = -200;

    std::int32_t fieldCount = 10;
    std::int32_t pushedViewMemberCount = 3;
    std::vector<PushedView> pushedViewArray;
    std::int32_t accountMemberCount = 2;
    std::vector<Account> accountArray;
    std::int32_t smtpIdMemberCount = 1;
    std::vector<SmtpId> smtpIdArray;
    bool isSimpleHeader = false;
    std::int32_t selectedAccountId = kNothingSelected;
    std::int32_t selectedFolderId = kNothingSelected;
    std::int32_t selectedMessageId = kNothingSelected;
    std::int32_t selectedAttachedFileId = kNothingSelected;

    static std::string getPath();
    // A fresh state when the file does not exist; nothing when it exists but cannot be read.
    static std::shared_ptr<StateInformation> loadAll();
    [[nodiscard]] bool saveAll();

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
};

} // namespace quilm
