// The Date field of a received message from arbitrary text, through the message parser that
// reads it, repeated as a header may repeat it.
#include "mime/CompositeMessage.h"
#include "mime/MessageComponent.h"

#include <cstdint>
#include <string>

using quilm::CompositeMessage;
using quilm::MessageParseState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string message = "Date: " + value + "\r\nDate: " + value + "\r\n\r\nbody\r\n";
    CompositeMessage top;
    MessageParseState state(message);
    top.parse(state);
    (void)top.interpretMessage();
    return 0;
}
