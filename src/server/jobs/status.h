// GET "/api/status": what the browser page polls once per second.
//
// The reply (keys in byte order): `archiv` (an archive folder is set),
// `can_quit`, `current` (null unless a job is "laeuft"; else {eta, fraction,
// held, stage} of the shared progress, `held` the number of its modulator runs
// that wait out quiet mode at this moment: 0 while it runs on, and in quiet
// mode 0 until the modulation has reached a pause), `disk` ({free, total, used} of the output
// folder, zeros without one), `host`, `kopie` (null before the first
// background copy; else {done, state, text, total}), `lang` ("de"/"en"),
// `lang_set` (the setup holds `sprache`), `log` (the newest 30 lines, oldest
// first), `output` (the output folder as text, empty without one), `queue`
// (every job in queue order), `quiet`, `setup_needed` (no output folder or no
// music folder) and `ui` (the page fingerprint, page.h).
//
// Every call also adds a progress sample to the remaining-time history
// (eta.h), whether a job runs or not; `fraction` is min(done / total, 1) and
// null while the stage counts nothing.
//
// The queue is sent as the text the job queue keeps (`JobQueue::kept_text`,
// queue_text.h), made once per change of the queue and shared by every
// reply until the next one; the rest of the reply is written for each
// request and laid around it, byte for byte as the whole object would be
// written (compact, keys in byte order).
//
// Never fails. Locks, one after the other: the stage lock (inside
// stage_text), the eta lock, the setup read lock; the output folder's
// free-space query runs holding none (a network share may take its time);
// then the copy status, and last the job queue's text lock and inside it the
// queue lock, under which the log lock is taken and released at once and the
// queue's change count is read, so `current`, `queue` and `log` show one
// state of the queue. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "server/http/gzip.h"
#include "server/state/app_state.h"

namespace tessarine::server {

inline constexpr std::size_t kStatusLogLines = 30;

// The reply's JSON text, with the queue's text as a kept part.
ComposedBody status_text(AppState& state);

// The same reply as a JSON value, for callers that read its members.
nlohmann::json status_reply(AppState& state);

}  // namespace tessarine::server
