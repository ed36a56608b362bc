// The record the launcher reads back from the status file ("status.json")
// that the application writes while it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct StartupStatus {
    bool Ready = false; // JSON key "ready"
    std::string Error;  // JSON key "error"; non-empty means the start failed
};

// Decodes one reading of the status file. std::nullopt when the text counts
// as unread: the application may be halfway through writing it, so the caller
// reads again later rather than acting on a partial or foreign file.
std::optional<StartupStatus> decodeStartupStatus(std::string_view text);

} // namespace tavrin
