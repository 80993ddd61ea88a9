/*
 * Asks the data source for counts through a weak reference, so a missing source means no sections
 * and negative counts count as zero. The visible range is kept in flat row numbers counted across
 * sections and clamped into the total. Each snapshot first sends the previous snapshot's cells
 * back to the reuse pool, then asks only for the rows in range and records them so findView can
 * route events to their controls. The events cover scrolling, row selection and accessory taps;
 * the last two go to the delegate.
 */
#include "platform/kit/TableView.h"

#include "platform/foundation/BidiControls.h"

#include <algorithm>

namespace quilm::kit {

TableView::TableView(Style style) : style_(style) {}

void TableView::setEditing(bool editing, bool) {
    editing_ = editing;
}

void TableView::reloadData() {
    clampVisibleRange();
    // The selection survives a reload only if that row still exists.
    if (selected_ && !flatIndex(*selected_)) {
        selected_.reset();
    }
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& id) {
    auto found = pool_.find(id);
    if (found == pool_.end() || found->second.empty()) {
        return nullptr;
    }
    // Hands out the most recently pooled cell, after prepareForReuse has reset it.
    auto cell = std::move(found->second.back());
    found->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

int TableView::numberOfSections() {
    auto source = dataSource.lock();
    return source ? std::max(0, source->numberOfSectionsInTableView(*this)) : 0;
}

int TableView::numberOfRowsInSection(int section) {
    auto source = dataSource.lock();
    // numberOfSections asks the data source again, so each row count costs a section count too.
    if (!source || section < 0 || section >= numberOfSections()) {
        return 0;
    }
    return std::max(0, source->numberOfRowsInSection(*this, section));
}

int TableView::totalRowCount() {
    int total = 0;
    int sections = numberOfSections();
    for (int s = 0; s < sections; ++s) {
        total += numberOfRowsInSection(s);
    }
    return total;
}

void TableView::setVisibleRange(int first, int count) {
    first_ = std::max(0, first);
    // At least 1 and at most kMaxVisibleRows rows are shown; the start is then kept inside the
    // rows.
    count_ = std::clamp(count, 1, kMaxVisibleRows);
    clampVisibleRange();
}

void TableView::clampVisibleRange() {
    int total = totalRowCount();
    // With 10 rows a start of 25 becomes 9; with no rows it becomes 0. The range may run past the
    // end, and the snapshot trims it.
    first_ = std::clamp(first_, 0, std::max(0, total - 1));
}

void TableView::scrollToRowAtIndexPath(IndexPath indexPath) {
    if (auto flat = flatIndex(indexPath)) {
        // Moves only when the row is outside the range, and then makes it the top row: with first
        // 0 and count 12, row 30 gives first 30, clamped.
        if (*flat < first_ || *flat >= first_ + count_) {
            first_ = *flat;
            clampVisibleRange();
        }
    }
}

void TableView::setContentOffset(double offset) {
    // The negated test also catches NaN and negative offsets; a row height of zero or less would
    // make the division meaningless.
    if (!(offset > 0) || rowHeight <= 0) {
        first_ = 0;
        return;
    }
    double rows = offset / rowHeight;
    // Capping before the cast keeps it within int, and the clamp then brings it into the rows:
    // offset 440 at height 44 gives row 10.
    first_ = rows > 1e9 ? 1000000000 : static_cast<int>(rows);
    clampVisibleRange();
}

// With sections of 3 and 5 rows, {1, 2} gives 3 + 2 = 5; a row past its section's end gives
// nothing.
std::optional<int> TableView::flatIndex(IndexPath indexPath) {
    int sections = numberOfSections();
    if (indexPath.section < 0 || indexPath.section >= sections || indexPath.row < 0) {
        return std::nullopt;
    }
    int before = 0;
    for (int s = 0; s < indexPath.section; ++s) {
        before += numberOfRowsInSection(s);
    }
    if (indexPath.row >= numberOfRowsInSection(indexPath.section)) {
        return std::nullopt;
    }
    return before + indexPath.row;
}

// With sections of 3 and 5 rows, flat 4 gives {1, 1}; flat 8 or more gives nothing.
std::optional<IndexPath> TableView::indexPathForFlatIndex(int flat) {
    if (flat < 0) {
        return std::nullopt;
    }
    int sections = numberOfSections();
    for (int s = 0; s < sections; ++s) {
        int rows = numberOfRowsInSection(s);
        if (flat < rows) {
            return IndexPath{s, flat};
        }
        flat -= rows;
    }
    return std::nullopt;
}

void TableView::selectRowAtIndexPath(IndexPath indexPath) {
    selected_ = indexPath;
}

void TableView::deselectRowAtIndexPath(IndexPath indexPath) {
    if (selected_ == indexPath) {
        selected_.reset();
    }
}

// Pooled cells leave their superview; clearing the list stops the old cells from taking events
// through findView.
void TableView::recycle() const {
    for (auto& visible : visibleCells_) {
        const auto& id = visible.cell->reuseIdentifier();
        // Cells without an identifier belong to their screen and are never handed out again.
        if (!id.empty()) {
            visible.cell->removeFromSuperview();
            pool_[id].push_back(std::move(visible.cell));
        }
    }
    visibleCells_.clear();
}

Json TableView::snapshot() const {
    // The data source works on a table it may change (dequeue, counts); the snapshot changes
    // no state a screen sees except the reuse pool.
    auto& self = const_cast<TableView&>(*this);
    recycle();
    Json node = baseSnapshot();
    // The rows below describe the table's content in place of children.
    node.erase("children");
    node["style"] = style_ == Style::Grouped ? "grouped" : "plain";
    node["editing"] = editing_;
    node["rowHeight"] = rowHeight;

    // The held share keeps the data source alive through the loop; when it is gone,
    // numberOfSections is 0 and the source is never asked for titles.
    auto source = dataSource.lock();
    int sections = self.numberOfSections();
    Json sectionList = Json::array();
    int total = 0;
    std::vector<int> rowCounts;
    for (int s = 0; s < sections; ++s) {
        int rows = self.numberOfRowsInSection(s);
        rowCounts.push_back(rows);
        Json entry = {{"rowCount", rows}, {"firstRow", total}};
        std::string header = source->titleForHeaderInSection(self, s);
        std::string footer = source->titleForFooterInSection(self, s);
        if (!header.empty()) {
            entry["header"] = BidiControls::strip(header);
        }
        if (!footer.empty()) {
            entry["footer"] = BidiControls::strip(footer);
        }
        sectionList.push_back(std::move(entry));
        total += rows;
    }
    node["sections"] = std::move(sectionList);
    node["rowCount"] = total;
    // With 20 rows, first_ 18 and count_ 12, this gives first 18 and count 2; with no rows, first
    // 0 and count 0.
    int first = std::clamp(first_, 0, std::max(0, total - 1));
    int last = std::min(total, first + count_);
    node["visible"] = {{"first", first}, {"count", std::max(0, last - first)}};

    Json rows = Json::array();
    int flat = 0;
    for (int s = 0; s < sections && flat < last; ++s) {
        for (int r = 0; r < rowCounts[static_cast<std::size_t>(s)] && flat < last; ++r, ++flat) {
            if (flat < first) {
                // Skip whole stretches of rows before the range.
                int skip = std::min(rowCounts[static_cast<std::size_t>(s)] - r, first - flat);
                r += skip - 1;
                flat += skip - 1;
                continue;
            }
            auto cell = source->cellForRowAtIndexPath(self, {s, r});
            if (!cell) {
                // A null cell leaves that row out; flat still advances through the loop increment.
                continue;
            }
            Json row = cell->rowSnapshot(id(), s, r);
            if (selected_ && *selected_ == IndexPath{s, r}) {
                row["selected"] = true;
            }
            rows.push_back(std::move(row));
            // Kept so that findView reaches this cell's controls and the next snapshot recycles
            // it.
            visibleCells_.push_back({{s, r}, std::move(cell)});
        }
    }
    node["rows"] = std::move(rows);
    return node;
}

std::optional<IndexPath> TableView::indexPathOfEvent(const Json& event) {
    auto section = event.find("section");
    auto row = event.find("row");
    if (section == event.end() || row == event.end() || !section->is_number_integer() ||
        !row->is_number_integer()) {
        return std::nullopt;
    }
    IndexPath path{section->get<int>(), row->get<int>()};
    // Rejects a section or row that the data source does not have.
    if (!flatIndex(path)) {
        return std::nullopt;
    }
    return path;
}

bool TableView::handleEvent(const std::string& type, const Json& event) {
    if (type == "scroll") {
        auto first = event.find("first");
        auto count = event.find("count");
        if (first == event.end() || !first->is_number_integer()) {
            return false;
        }
        // Without a count the current one stays.
        int visible =
            count != event.end() && count->is_number_integer() ? count->get<int>() : count_;
        setVisibleRange(first->get<int>(), visible);
        // A scroll is accepted even with no delegate, and even when the table is disabled.
        if (auto d = delegate.lock()) {
            d->scrollViewDidEndScrolling(*this);
        }
        return true;
    }
    if (type == "selectRow" || type == "accessory") {
        if (!enabled || !allowsSelection) {
            return false;
        }
        auto path = indexPathOfEvent(event);
        if (!path) {
            return false;
        }
        auto d = delegate.lock();
        // Without a delegate the event is refused and the selection stays as it was.
        if (!d) {
            return false;
        }
        if (type == "selectRow") {
            // Set before the delegate runs, so indexPathForSelectedRow already reports the tapped
            // row.
            selected_ = *path;
            d->didSelectRowAtIndexPath(*this, *path);
        } else {
            d->accessoryButtonTappedForRowWithIndexPath(*this, *path);
        }
        return true;
    }
    return false;
}

View* TableView::findView(const std::string& id) {
    // A hidden table finds nothing, not even itself or its cells.
    if (hidden) {
        return nullptr;
    }
    if (id == this->id()) {
        return this;
    }
    // The controls of the cells from the last snapshot are searched before the ordinary subviews.
    for (auto& visible : visibleCells_) {
        for (auto& control : visible.cell->subviews()) {
            if (View* found = control->findView(id)) {
                return found;
            }
        }
    }
    return View::findView(id);
}

} // namespace quilm::kit
