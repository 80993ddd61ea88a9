#pragma once

#include "platform/kit/TableView.h"
#include "store/MessageInformation.h"
#include "ui/RestorableViewController.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quilm {

// Offers a message's sender, recipients and subject as ready-made conditions of a new rule;
// a row opens the condition editor, which asks for the rule's folder when it saves.
class RuleCreateFromMessageViewController : public RestorableViewController,
                                            public kit::TableViewDataSource,
                                            public kit::TableViewDelegate {
public:
    RuleCreateFromMessageViewController();

    // The rows for `message`, in order: sender, each To, Cc and Bcc address, subject.
    void createTableData(const MessageInformation& message);
    // Presents the screen in a navigation stack of its own over `presenter`.
    static void present(const std::shared_ptr<RuleCreateFromMessageViewController>& screen,
                        kit::ViewController& presenter);

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView&,
                                                              kit::IndexPath path) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

    std::vector<std::string> rowStrings;
    std::vector<std::int32_t> rowTypes;
    std::vector<std::string> rowOriginalStrings;
    std::shared_ptr<kit::TableView> myTableView;

protected:
    void didRestoreView(const PushedView& view) override;

private:
    void addRow(const char* labelKey, std::int32_t field, const std::string& value);
    std::string optionText() const;
};

} // namespace quilm
