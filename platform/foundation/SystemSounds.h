#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quilm {

// Sounds and vibration as state: a play request is queued for the renderer, which plays the
// file in the browser. Safe from any thread.
class SystemSounds {
public:
    using SoundId = std::uint32_t;
    // The id that asks for the device's vibration rather than a sound.
    static constexpr SoundId kVibrate = 0xFFF;

    struct Request {
        // Counts every request since the start, so a reader can tell which it has seen.
        std::uint64_t sequence = 0;
        SoundId soundId = 0;
        // The sound's file; empty for the vibration.
        std::string path;
        bool isAlert = false;
    };

    // 0 and the new id when `path` is a readable RIFF/WAVE file; otherwise a non-zero status
    // and no id.
    static int createSystemSoundID(const std::string& path, SoundId& soundId);
    static void disposeSystemSoundID(SoundId soundId);
    // Queues the sound (or the vibration for kVibrate); an unknown id is ignored.
    static void playSystemSound(SoundId soundId);
    static void playAlertSound(SoundId soundId);

    // Requests after `sequence` still held (the oldest are dropped past kKept).
    static std::vector<Request> requestsSince(std::uint64_t sequence);
    // The sequence number of the latest request; 0 before the first.
    static std::uint64_t lastSequence();
    // Forgets sounds and requests; for tests.
    static void resetForTesting();

    static constexpr std::size_t kKept = 64;

    // Status codes of createSystemSoundID.
    static constexpr int kStatusFileNotFound = -43;
    static constexpr int kStatusUnsupportedFormat = 0x66747970; // 'fmt?'
};

} // namespace quilm
