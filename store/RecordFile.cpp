/*
 * Implements the non-template parts of RecordFile: the head check that bounds a variable-length
 * record, loading and saving a file that holds one record, and the log messages that name a file
 * relative to Documents. Readers call readChunkHead before trusting a size and report damage
 * through reportDamage or reportDamagedRest.
 */
#include "store/RecordFile.h"

#include "platform/foundation/Diagnostics.h"
#include "store/StorePath.h"

namespace quilm {

std::optional<RecordFile::Chunk> RecordFile::readChunkHead(File& file, std::int32_t smallest) {
    // An empty remainder is the normal end of a list, so this returns nothing without marking
    // damage.
    if (file.remaining() == 0) {
        return std::nullopt;
    }
    Serializable::readIntFromFile(file); // the marker is not checked
    const std::int32_t size = Serializable::readIntFromFile(file);
    const off_t bodyStart = file.tell();
    // A torn head reads short and is damaged already; a size past the end is a torn tail.
    if (file.damaged() || size < smallest || size > file.remaining()) {
        file.markDamaged();
        file.seek(file.size());
        return std::nullopt;
    }
    // E.g. a size of 40 read with the position then at 8 gives a body from byte 8 to byte 48.
    return Chunk{bodyStart, bodyStart + size};
}

RecordFile::Load RecordFile::loadWhole(Serializable& record, const std::string& path,
                                       const char* fate) {
    if (!FileUtil::fileExists(path)) {
        return Load::Missing;
    }
    auto file = FileUtil::open(path, "r");
    if (!file) {
        return Load::Unreadable;
    }
    record.loadFromFile(*file);
    if (file->failed()) {
        reportDamage(*file, std::string("damaged record; ") + fate);
        return Load::Damaged;
    }
    return Load::Intact;
}

bool RecordFile::saveWhole(Serializable& record, const std::string& path) {
    auto file = FileUtil::open(path, "w");
    if (!file) {
        return false;
    }
    record.saveToFile(*file);
    return FileUtil::close(std::move(file));
}

std::string RecordFile::shownName(const std::string& path) {
    const std::string documents = StorePath::documents() + "/";
    // The slash is part of the prefix, so a path under Documents is shown without a leading slash.
    return path.starts_with(documents) ? path.substr(documents.size()) : path;
}

void RecordFile::reportDamage(const File& file, const std::string& what, off_t offset) {
    Diagnostics::warning(Diagnostics::Area::Store, shownName(file.path()) + ": " + what, offset);
}

void RecordFile::reportDamagedRest(const File& file, std::size_t recordsRead, off_t from,
                                   const char* fate) {
    // With 2 records read, a 100-byte file and `from` at 60, this logs "2 records read; a damaged
    // record and all behind it (40 bytes from byte 60) skipped".
    reportDamage(file,
                 std::to_string(recordsRead) + (recordsRead == 1 ? " record" : " records") +
                     " read; a damaged record and all behind it (" +
                     std::to_string(file.size() - from) + " bytes from byte " +
                     std::to_string(from) + ") " + fate,
                 from);
}

} // namespace quilm
