#pragma once

#include "platform/kit/IndexPath.h"
#include "platform/kit/TableViewCell.h"
#include "platform/kit/TableViewDataSource.h"
#include "platform/kit/TableViewDelegate.h"
#include "platform/kit/View.h"

#include <map>
#include <optional>

namespace quilm::kit {

// A scrolling list of rows in sections. Only the rows in the visible range are asked for, when
// a snapshot is taken, so a table of 10,000 rows costs what its visible rows cost. Cells come
// back to the reuse pool after each snapshot.
class TableView : public View {
public:
    enum class Style { Plain, Grouped };

    explicit TableView(Style style = Style::Plain);

    Style style() const { return style_; }
    std::weak_ptr<TableViewDataSource> dataSource;
    std::weak_ptr<TableViewDelegate> delegate;
    double rowHeight = 44;
    bool allowsSelection = true;

    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);

    // Asks the data source again; the visible range stays where it was, within the new rows.
    void reloadData();
    // A cell of the pool for this identifier, or null when the screen must make one.
    std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& id);

    int numberOfSections();
    int numberOfRowsInSection(int section);
    // Rows across all sections.
    int totalRowCount();

    // The visible range, in rows counted across all sections.
    int firstVisibleRow() const { return first_; }
    int visibleRowCount() const { return count_; }
    void setVisibleRange(int first, int count);
    void scrollToRowAtIndexPath(IndexPath indexPath);
    // The offset of the top of the visible range in points, and back.
    double contentOffset() const { return first_ * rowHeight; }
    void setContentOffset(double offset);
    // The position of a row among all rows; nothing when it does not exist.
    std::optional<int> flatIndex(IndexPath indexPath);
    std::optional<IndexPath> indexPathForFlatIndex(int flat);

    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(IndexPath indexPath);
    void deselectRowAtIndexPath(IndexPath indexPath);

    Json snapshot() const override;
    bool handleEvent(const std::string& type, const Json& event) override;
    View* findView(const std::string& id) override;

    static constexpr int kDefaultVisibleRows = 12;
    static constexpr int kMaxVisibleRows = 200;

protected:
    const char* kind() const override { return "table"; }

private:
    // The visible cells of the last snapshot, which take the events of their controls.
    struct VisibleCell {
        IndexPath indexPath;
        std::shared_ptr<TableViewCell> cell;
    };

    void recycle() const;
    void clampVisibleRange();
    std::optional<IndexPath> indexPathOfEvent(const Json& event);

    Style style_;
    bool editing_ = false;
    int first_ = 0;
    int count_ = kDefaultVisibleRows;
    std::optional<IndexPath> selected_;
    mutable std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
    mutable std::vector<VisibleCell> visibleCells_;
};

} // namespace quilm::kit
