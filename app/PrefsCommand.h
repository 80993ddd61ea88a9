#pragma once

#include "app/CommandIo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quilm {

// `quilmmail prefs list|get KEY|set KEY VALUE`: the user preferences by their own keys, each
// with its type checked. Reading takes no lock and writes nothing.
class PrefsCommand {
public:
    enum class Type { Integer, Bool, String };
    struct Key {
        const char* name;
        Type type;
        bool settable;            // the id counters are only ever raised by issuing an id
        std::int64_t minimum = 0; // for numbers
    };
    static const std::vector<Key>& keys();

    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   CommandIo& io);
};

} // namespace quilm
