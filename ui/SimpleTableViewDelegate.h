#pragma once

#include "platform/kit/NavigationController.h"
#include "platform/kit/TableView.h"
#include "platform/kit/TableViewDataSource.h"
#include "platform/kit/TableViewDelegate.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm {

// A single-choice list of texts, pushed as a grouped table of its own; the screen that opened
// it keeps the list and reads `selectedIndex` when it appears again.
class SimpleTableViewDelegate : public kit::TableViewDataSource,
                                public kit::TableViewDelegate,
                                public std::enable_shared_from_this<SimpleTableViewDelegate> {
public:
    std::vector<std::string> items;
    // -1: nothing chosen.
    int selectedIndex = -1;
    // Whether touching the marked row again clears the mark.
    bool isDeselectionEnabled = false;

    // Makes a grouped table screen on this list, titles it and pushes it.
    void pushSetupedViewController(kit::NavigationController& navigation, const std::string& title);

    int numberOfSectionsInTableView(kit::TableView&) override;
    int numberOfRowsInSection(kit::TableView&, int section) override;
    std::shared_ptr<kit::TableViewCell> cellForRowAtIndexPath(kit::TableView& table,
                                                              kit::IndexPath path) override;
    std::string titleForHeaderInSection(kit::TableView&, int section) override;
    void didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) override;

protected:
    // The item a row shows, counted across the sections; -1 past the end.
    virtual int itemIndex(kit::IndexPath path) const;
    virtual int sectionCount() const { return 1; }
    virtual int rowsIn(int section) const;
    virtual std::string headerOf(int) const { return {}; }
};

// The same list in two sections: item 0 alone, then the items from 1 on, each titled by
// `sectionTitles`; `selectedIndex` still counts across both.
class SimpleTableViewDelegate2 : public SimpleTableViewDelegate {
public:
    std::vector<std::string> sectionTitles;

protected:
    int itemIndex(kit::IndexPath path) const override;
    int sectionCount() const override { return 2; }
    int rowsIn(int section) const override;
    std::string headerOf(int section) const override;
};

} // namespace quilm
