// Folder server/jobs: the queue routes, the job worker and the status reply.
// It includes from server/http, server/state and server/library.
//
// The routes that change the job queue: POST "/api/queue" (queue tracks and
// albums), "/api/queue/remove" (cancel the running job or drop another),
// "/api/queue/clear" (drop the finished ones) and "/api/quiet" (hold the
// queue and pause a running DSD modulation). POST "/api/quit" has no route:
// nothing on this platform lets the page end the server, so it gets the 404
// reply like any unknown path.
//
// Enqueue order: the current settings are copied and checked, the music and
// output folders read, every path passed through the shared-path guard and
// the whole list planned (engine::plan_outputs); any failure up to here is
// the request's 400 and nothing is queued or copied. Then the extras
// (pictures, booklets) are copied where their destination is missing, each
// through a temporary name and a rename (copy_music_file), so a failed copy
// never leaves a truncated file that a later request would take as present.
// A link among them is followed only to a file whose real path lies inside a
// music folder; one that leads elsewhere is not copied and is named in the
// log. Other failures are silent. The track facts (title, artist, album, length) and
// whether each destination exists are read next, still without the queue
// lock, since a slow or sleeping disk must not hold up the status polls;
// then, under one hold of the queue lock, every planned track whose
// destination no "wartet" or "laeuft" job has is appended ("vorhanden" with
// "liegt schon im Ziel" when its result exists, else "wartet") with
// consecutive ids, and the worker is woken. Repeats cost nothing: equal
// resolved paths are planned once, one destination is taken once per
// request, and a "vorhanden" job is not added when the queue lists one for
// its destination already.
//
// Thread-safe: each route takes the queue lock once and no other lock while
// holding it; the quiet route writes its log line holding no lock.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "server/http/request_bodies.h"
#include "server/state/app_state.h"

namespace tessarine::server {

// POST "/api/queue": {"added": number of jobs appended, "present": how many of
// them were appended as "vorhanden"}. `added` counts those too, as it always
// has; `present` lets a caller tell "queued" from "already in the target".
// Throws base::Error (settings check, no target, guard, plan) before anything
// is queued.
nlohmann::json enqueue_route(AppState& state, const Enqueue& request);

// POST "/api/queue/remove?id=N": sets the cancel flag when job N is running
// (the worker removes it once the conversion stops), else removes every job N.
// {"cancelling": flag, "ok": true}, also for an id that is not queued.
nlohmann::json remove_route(AppState& state, std::string_view id_text);

// POST "/api/queue/clear": removes the jobs that are no longer active
// ("fertig", "fehler", "vorhanden"), keeping the order of the rest. {"ok": true}.
nlohmann::json clear_route(AppState& state);

// POST "/api/quiet?on=…" ("true" or "1" is on, anything else off): stores
// quiet mode and the running conversion's pause flag, wakes the worker and
// logs "Ruhemodus an" / "Ruhemodus aus". {"quiet": flag}.
nlohmann::json quiet_route(AppState& state, std::string_view on_text);

}  // namespace tessarine::server
