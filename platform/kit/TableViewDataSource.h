/*
 * Declares what a table asks its data source for: section and row counts, a cell for each index
 * path, header and footer titles, and the commit of an edit. A subclass must supply only the row
 * count and the cell. The rest default to one section, empty titles and no action.
 */
#pragma once

#include "platform/kit/IndexPath.h"

#include <memory>
#include <string>

namespace quilm::kit {

class TableView;
class TableViewCell;

// What a table shows. The table holds its data source weakly.
class TableViewDataSource {
public:
    enum class EditingStyle { None, Delete, Insert };

    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView&) { return 1; }
    virtual int numberOfRowsInSection(TableView& table, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table,
                                                                 IndexPath indexPath) = 0;
    virtual std::string titleForHeaderInSection(TableView&, int) { return {}; }
    virtual std::string titleForFooterInSection(TableView&, int) { return {}; }
    virtual void commitEditingStyle(TableView&, EditingStyle, IndexPath) {}
};

} // namespace quilm::kit
