#include "store/MessageInformation.h"

namespace quilm {

namespace {
thread_local int lastSavedAttachmentCount = 0;
}

int MessageInformation::savedAttachmentCount() {
    return lastSavedAttachmentCount;
}

void MessageInformation::setSavedAttachmentCount(int count) {
    lastSavedAttachmentCount = count;
}

} // namespace quilm
