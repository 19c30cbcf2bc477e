// Queue entries as the page sees them, and the small rules around them.
//
// Pure functions over `Job` records and texts; none takes a lock (the job
// queue calls them under its own). Texts are built in the
// language in force at the call.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings.h"
#include "server/state/job_queue.h"

namespace tessarine::server {

// The wire word of a job state: "wartet", "laeuft", "fertig", "fehler",
// "vorhanden" (Waiting … Present).
std::string_view job_state_word(JobState state);

// True for the states before Done (Waiting, Running).
inline bool is_active(JobState state) { return state < JobState::Done; }

// Every "FS" replaced by "fS" ("8FS" → "8fS").
std::string fix_fs_case(std::string_view text);

// The label a job shows for its settings: "DSD128 · 44,1er", "PCM 8fS · FLAC",
// "PCM DXD · WAV 32 Bit · am Stück" (German), "PCM 16fS · WAV 32 bit · 48 ·
// gapless" (English).
std::string target_label(const engine::Settings& settings);

// The job's reply object: album, artist, elapsed, id, message, path, seconds,
// state, target, title (numbers that are not finite become null).
nlohmann::json job_json(const Job& job);

// Removes every job with `id`, whatever its state; keeps the others' order.
void remove_queued_job(std::vector<Job>& queue, std::uint64_t id);

// The `id` query value as an unsigned 64-bit decimal: an optional "+", then
// digits only, no blanks, no overflow. Absent or unreadable gives 0, which no
// job has.
std::uint64_t parse_job_id(std::optional<std::string_view> text);

}  // namespace tessarine::server
