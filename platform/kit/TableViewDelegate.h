#pragma once

#include "platform/kit/IndexPath.h"

namespace quilm::kit {

class TableView;

// What a table does with taps and scrolling. The table holds its delegate weakly.
class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual void didSelectRowAtIndexPath(TableView&, IndexPath) {}
    virtual void accessoryButtonTappedForRowWithIndexPath(TableView&, IndexPath) {}
    // The user stopped scrolling (the end of a drag or of the deceleration).
    virtual void scrollViewDidEndScrolling(TableView&) {}
};

} // namespace quilm::kit
