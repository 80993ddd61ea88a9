/*
 * Keeps a process-wide table of registered sound files and a bounded queue of play requests, all
 * in one State guarded by a single mutex. createSystemSoundID checks a file's header before it
 * hands out an id. playSystemSound and playAlertSound look that id up and append a numbered
 * Request. A reader polls requestsSince() with the last sequence it has seen and gets only the
 * newer requests still held.
 */
#include "platform/foundation/SystemSounds.h"

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

namespace quilm {

namespace {

struct State {
    std::mutex mutex;
    std::map<SystemSounds::SoundId, std::string> sounds;
    // Ids start well above the vibration id, so the two never meet.
    SystemSounds::SoundId nextId = 0x1000;
    std::deque<SystemSounds::Request> requests;
    std::uint64_t lastSequence = 0;
};

State& state() {
    static State instance;
    return instance;
}

// Only the first 12 bytes are read: bytes 0–3 must be RIFF and bytes 8–11 WAVE. A file shorter
// than 12 bytes fails the read and counts as an unsupported format.
bool isWave(const std::string& path, int& status) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        status = SystemSounds::kStatusFileNotFound;
        return false;
    }
    char header[12];
    if (!in.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0) {
        status = SystemSounds::kStatusUnsupportedFormat;
        return false;
    }
    return true;
}

void queue(SystemSounds::SoundId soundId, bool isAlert) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    SystemSounds::Request request;
    request.soundId = soundId;
    request.isAlert = isAlert;
    // The vibration id needs no registration and keeps an empty path. Any other id not in the
    // table is dropped without a request and without using up a sequence number.
    if (soundId != SystemSounds::kVibrate) {
        auto found = s.sounds.find(soundId);
        if (found == s.sounds.end()) {
            return;
        }
        request.path = found->second;
    }
    request.sequence = ++s.lastSequence;
    s.requests.push_back(std::move(request));
    // With kKept at 64, the 65th request pushes out the oldest, so a reader that falls behind
    // misses the dropped ones.
    while (s.requests.size() > SystemSounds::kKept) {
        s.requests.pop_front();
    }
}

} // namespace

int SystemSounds::createSystemSoundID(const std::string& path, SoundId& soundId) {
    int status = 0;
    if (!isWave(path, status)) {
        return status;
    }
    State& s = state();
    std::lock_guard guard(s.mutex);
    soundId = s.nextId++;
    s.sounds[soundId] = path;
    return 0;
}

void SystemSounds::disposeSystemSoundID(SoundId soundId) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.sounds.erase(soundId);
}

void SystemSounds::playSystemSound(SoundId soundId) {
    queue(soundId, false);
}

void SystemSounds::playAlertSound(SoundId soundId) {
    queue(soundId, true);
}

std::vector<SystemSounds::Request> SystemSounds::requestsSince(std::uint64_t sequence) {
    State& s = state();
    std::lock_guard guard(s.mutex);
    std::vector<Request> found;
    for (const Request& request : s.requests) {
        if (request.sequence > sequence) {
            found.push_back(request);
        }
    }
    return found;
}

std::uint64_t SystemSounds::lastSequence() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    return s.lastSequence;
}

// lastSequence and nextId are kept, so sequence numbers keep rising across resets and a reader's
// old sequence still filters correctly.
void SystemSounds::resetForTesting() {
    State& s = state();
    std::lock_guard guard(s.mutex);
    s.sounds.clear();
    s.requests.clear();
}

} // namespace quilm
