#pragma once

#include "store/FileUtil.h"
#include "store/Serializable.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilm {

// What the record classes do to whole files in the same way: read and write a list of
// variable-length records in order, find the first record a step accepts, load and save a
// file that holds one record, and say in the diagnostics log what a reader had to skip.
class RecordFile {
public:
    // Where a variable-length record's body starts (behind its marker and size) and ends.
    struct Chunk {
        off_t bodyStart = 0;
        off_t end = 0;
    };
    // Reads the marker (never checked) and the size L. Nothing at the end of the file, or when
    // L is below `smallest` or runs past the end: the file is then damaged and left at its end.
    static std::optional<Chunk> readChunkHead(File& file, std::int32_t smallest);

    // Every record from the position to the end. A damaged record ends the list; the log says
    // once what became of it and of everything behind it (`fate`: "skipped", ...; nullptr when
    // the caller reports it). `intactEnd`, when given, receives the end of the last whole record.
    template <class Record>
    static std::vector<std::shared_ptr<Record>>
    readRecords(File& file, const char* fate = "skipped", off_t* intactEnd = nullptr) {
        std::vector<std::shared_ptr<Record>> records;
        off_t end = file.tell();
        while (file.remaining() > 0) {
            auto record = std::make_shared<Record>();
            record->loadFromFile(file);
            if (file.failed()) {
                if (fate) {
                    reportDamagedRest(file, records.size(), end, fate);
                }
                break;
            }
            records.push_back(std::move(record));
            end = file.tell();
        }
        if (intactEnd) {
            *intactEnd = end;
        }
        return records;
    }

    // Every record of the file at `path`, as readRecords; nothing when it cannot be opened.
    template <class Record>
    static std::optional<std::vector<std::shared_ptr<Record>>>
    loadRecords(const std::string& path) {
        auto file = FileUtil::open(path, "r");
        if (!file) {
            return std::nullopt;
        }
        return readRecords<Record>(*file);
    }

    // The record at the position when its id (the field behind marker and size) is `wanted`;
    // otherwise nothing, with the position moved to the next record.
    template <class Record>
    static std::shared_ptr<Record> loadWithId(File& file, std::int32_t smallest,
                                              std::int32_t wanted) {
        const off_t start = file.tell();
        const auto chunk = readChunkHead(file, smallest);
        if (!chunk) {
            return nullptr;
        }
        if (Serializable::readIntFromFile(file) != wanted) {
            file.seek(chunk->end);
            return nullptr;
        }
        file.seek(start);
        auto record = std::make_shared<Record>();
        record->loadFromFile(file);
        return file.failed() ? nullptr : record;
    }

    // Rewrites `path` with the records in order; false when it could not be written.
    template <class Record>
    [[nodiscard]] static bool writeRecords(const std::vector<std::shared_ptr<Record>>& records,
                                           const std::string& path) {
        auto file = FileUtil::open(path, "w");
        if (!file) {
            return false;
        }
        for (const auto& record : records) {
            if (record) {
                record->saveToFile(*file);
            }
        }
        return FileUtil::close(std::move(file));
    }

    // The first answer of `step`, applied to one record after another, that is not empty;
    // an empty answer at the end of the file or at damage.
    template <class Step> static auto findFirst(File& file, Step step) -> decltype(step(file)) {
        while (file.remaining() > 0 && !file.failed()) {
            if (auto found = step(file)) {
                return found;
            }
        }
        return {};
    }
    template <class Step>
    static auto findFirstIn(const std::string& path, Step step)
        -> decltype(step(std::declval<File&>())) {
        auto file = FileUtil::open(path, "r");
        if (!file) {
            return {};
        }
        return findFirst(*file, step);
    }

    // A file that holds one record. Damage is logged with `fate` (what the caller does with
    // the record: "kept what was intact", "not loaded").
    enum class Load { Missing, Unreadable, Intact, Damaged };
    static Load loadWhole(Serializable& record, const std::string& path, const char* fate);
    [[nodiscard]] static bool saveWhole(Serializable& record, const std::string& path);

    // "<file>: <what>" in the diagnostics log, the file named below Documents.
    static void reportDamage(const File& file, const std::string& what, off_t offset = -1);
    static std::string shownName(const std::string& path);
    // "<n> records read; a damaged record and all behind it (... from byte <from>) <fate>".
    static void reportDamagedRest(const File& file, std::size_t recordsRead, off_t from,
                                  const char* fate);
};

} // namespace quilm
