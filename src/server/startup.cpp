#include "server/startup.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/folder_walk.h"
#include "base/messages.h"
#include "base/pool.h"
#include "base/unique_fd.h"
#include "engine/memory_plan.h"
#include "io/source_file.h"
#include "io/utf8.h"
#include "server/http/allowed_hosts.h"
#include "server/http_server.h"
#include "server/jobs/worker.h"
#include "server/library/folders.h"
#include "server/library/guard.h"
#include "server/library/leftovers.h"
#include "server/library/library.h"
#include "server/setup/settings_json.h"
#include "server/setup/setup_api.h"
#include "server/setup/setup_file.h"
#include "server/state/log.h"
#include "server/state/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
namespace cmd = base::cmdline;

namespace {

// Standard error is written directly: it is read by whoever runs the server
// and is not part of the ordered standard output.
void print_error_line(const std::string& text) {
  const std::string line = text + "\n";
  base::write_all(STDERR_FILENO, line.data(), line.size());
}

// Only a regular file of bounded size is read: a FIFO, a folder or a device
// where the setup file or /etc/hostname belongs counts as no file, so start-up
// never waits on a writer nor reads without end.
constexpr std::uint64_t kReadLimitBytes = 16ull << 20;

std::optional<std::string> read_whole_file(const fs::path& path) {
  return io::read_small_file(path, kReadLimitBytes);
}

Setup default_setup(const Args& args) {
  Setup setup;
  for (const fs::path& folder : args.library) setup.libraries.push_back(shown(folder));
  setup.output = args.output ? shown(*args.output) : std::string();
  return setup;
}

struct LoadedSetup {
  Setup setup;
  bool unreadable_file = false;  // a file is there but holds no setup
};

// Reads the setup file; the defaults when it is missing or holds no setup.
LoadedSetup load_setup(const fs::path& path, const Args& args, const LinePrinter& print) {
  const std::optional<std::string> text = read_whole_file(path);
  if (!text) return {default_setup(args), false};
  if (!io::is_valid_utf8(*text)) return {default_setup(args), true};
  try {
    Setup setup = parse_json_text<Setup>(*text);
    base::set_english(setup.sprache == std::optional<std::string>("en"));
    print(base::tr("Einrichtung aus {}", "Setup from {}", shown(path)));
    return {std::move(setup), false};
  } catch (const base::Error& error) {
    print_error_line(base::tr("Einrichtung in {} nicht lesbar, nehme die Vorgaben: {}",
                              "Setup in {} unreadable, using the defaults: {}", shown(path),
                              error.short_text()));
    return {default_setup(args), true};
  }
}

engine::Settings choose_settings(const Setup& setup) {
  if (setup.klang) {
    try {
      engine::check_settings(*setup.klang);
      return *setup.klang;
    } catch (const base::Error&) {
      // Refused stored settings give the defaults without a word.
    }
  }
  return server_default_settings();
}

// The refusal's text of a shared folder check, if it refuses.
std::optional<std::string> refusal_of(const std::function<void()>& check) {
  try {
    check();
    return std::nullopt;
  } catch (const base::Error& error) {
    return error.short_text();
  }
}

std::vector<fs::path> check_music_folders(const Setup& setup) {
  std::vector<fs::path> folders;
  for (const std::string& entry : setup.libraries) {
    std::error_code ec;
    const std::optional<fs::path> folder = canonical_folder_path(entry, ec);
    if (!folder) {
      print_error_line(base::tr("Musikordner nicht erreichbar, übersprungen: {} ({})",
                                "Music folder not reachable, skipped: {} ({})", entry,
                                ec.message()));
      continue;
    }
    if (!is_folder(*folder)) {
      print_error_line(base::tr("Musikordner ist kein Ordner, übersprungen: {}",
                                "Music folder is not a folder, skipped: {}", entry));
      continue;
    }
    if (const std::optional<std::string> refusal =
            refusal_of([&] { check_music_place(*folder); })) {
      print_error_line(base::tr("Musikordner abgelehnt, übersprungen: {} ({})",
                                "Music folder refused, skipped: {} ({})", entry, *refusal));
      continue;
    }
    folders.push_back(*folder);
  }
  return folders;
}

// A target or archive folder: checked where it would lie, then created and
// resolved (folders.h `place_folder`); its failure printed as "… nicht
// erreichbar" or "… abgelehnt".
std::optional<fs::path> placed_at_start(const std::string& text, const std::string& shown_text,
                                        const std::function<void(const fs::path&)>& check,
                                        PlacedRole role) {
  const bool archive = role == PlacedRole::Archive;
  const PlacedFolder placed = place_folder(text, check);
  switch (placed.failure) {
    case PlacedFolder::Failure::None:
      return placed.folder;
    case PlacedFolder::Failure::Create:
    case PlacedFolder::Failure::Resolve:
      print_error_line(
          archive ? base::tr("Archiv nicht erreichbar: {} ({})", "Archive not reachable: {} ({})",
                             shown_text, placed.cause.message())
                  : base::tr("Ziel nicht erreichbar: {} ({})", "Target not reachable: {} ({})",
                             shown_text, placed.cause.message()));
      return std::nullopt;
    case PlacedFolder::Failure::Refused:
      break;
  }
  print_error_line(archive ? base::tr("Archiv abgelehnt: {} ({})", "Archive refused: {} ({})",
                                      shown_text, placed.refusal)
                           : base::tr("Ziel abgelehnt: {} ({})", "Target refused: {} ({})",
                                      shown_text, placed.refusal));
  return std::nullopt;
}

std::optional<fs::path> check_target(const Setup& setup, const std::vector<fs::path>& music) {
  const std::string trimmed = trim_text(setup.output);
  if (trimmed.empty()) return std::nullopt;
  // The same refusals as the setup route: deleting in the target must never
  // reach the music.
  return placed_at_start(
      trimmed, setup.output, [&](const fs::path& place) { check_target_place(music, place); },
      PlacedRole::Target);
}

std::optional<fs::path> check_archive(const Setup& setup, const std::vector<fs::path>& music,
                                      const std::optional<fs::path>& target) {
  if (!setup.archiv) return std::nullopt;
  const std::string trimmed = trim_text(*setup.archiv);
  if (trimmed.empty()) return std::nullopt;
  return placed_at_start(
      trimmed, trimmed, [&](const fs::path& place) { check_archive_place(music, target, place); },
      PlacedRole::Archive);
}

std::optional<std::string> valid_environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !io::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void remove_leftover_intermediates(AppState& state) {
  const std::uint64_t removed = engine::remove_leftover_intermediates();
  if (removed > 0) log_line(state, engine::leftover_intermediates_note(removed));
}

void print_banner(const AppState& state, const Listener& listener, const LinePrinter& print) {
  print(fmt::format(
      "Tessarine-Oberfläche läuft auf http://{}/ (im Heimnetz: http://<IP dieses Rechners>:{}/)",
      listener.address_text(), listener.port()));
  std::string folders;
  for (const fs::path& folder : setup_libraries(state)) {
    if (!folders.empty()) folders += ", ";
    folders += shown(folder);
  }
  print(fmt::format("{}: {}", base::tr("Bibliothek", "Library"), folders));
  if (const std::optional<fs::path> output = try_setup_output(state)) {
    print(fmt::format("{}: {}", base::tr("Ausgabe", "Output"), shown(*output)));
  } else {
    print(
        base::tr("Ausgabe: noch nicht eingestellt – im Browser den Reiter „Einrichtung“ öffnen",
                 "Output: not set yet – open the Setup tab in the browser"));
  }
}

// glibc gives each thread that allocates an arena of its own, up to eight
// per core, and an arena keeps what is freed in it for later. The request
// threads, the pool's workers and the encoder's threads made thirty arenas,
// which held 230 to 360 MB after each of three queues of 1000 jobs under 20
// polling pages; with four arenas (and the worker's trim when the queue runs
// empty, worker.h) the same load leaves 75 to 120 MB without a rising trend,
// and a conversion takes no longer. A fixed mmap threshold held as little
// but made conversions 10 to 35 % slower (bench_server_attack, "arenas").
constexpr int kMallocArenas = 4;

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace

const cmd::Command& build_server_command() {
  static const cmd::Command command = [] {
    cmd::Command c;
    c.name = "tessarine-server";
    c.version = "0.1.0";
    c.about = "Browser-Oberfläche für den Tessarine (nur fürs Heimnetz).";
    c.options = {
        cmd::make_option("library", 'l', "library", "LIBRARY", cmd::ValueKind::Path)
            .repeatable()
            .described("Musikordner, die in der Bibliothek erscheinen (mehrfach möglich). Nur "
                       "Vorgabe für den ersten Start: danach gilt, was im Reiter „Einrichtung“ "
                       "gespeichert wurde"),
        cmd::make_option("output", 'o', "output", "OUTPUT", cmd::ValueKind::Path)
            .described("Zielordner für die hochgerechneten Dateien, z. B. R:\\ (die RAM-Disk). "
                       "Nur Vorgabe für den ersten Start, wie --library"),
        cmd::make_option("config", 0, "config", "CONFIG", cmd::ValueKind::Path)
            .described("Datei, in der die Einrichtung gespeichert wird (Standard: neben dem "
                       "Programm)"),
        cmd::make_option("port", 'p', "port", "PORT", cmd::ValueKind::Unsigned)
            .defaults_to("8484")
            .at_most(65535)
            .described("Port im Heimnetz"),
        cmd::make_option("bind", 0, "bind", "BIND", cmd::ValueKind::Text)
            .defaults_to("0.0.0.0")
            .described("Adresse, auf der gelauscht wird (0.0.0.0 = alle Netzwerkkarten)"),
        cmd::make_option("host_name", 0, "host-name", "HOST_NAME", cmd::ValueKind::Text)
            .described("Name, der in der Oberfläche oben steht (Standard: Name des Rechners)"),
        cmd::make_option("allow_host", 0, "allow-host", "NAME", cmd::ValueKind::Text)
            .repeatable()
            .described("Weiterer Name, unter dem der Browser den Server anspricht, z. B. der "
                       "eines Reverse-Proxys oder ein eigener DNS-Name (mehrfach möglich). "
                       "IP-Adressen, localhost, der Name des Rechners und --host-name gelten "
                       "immer; Anfragen an andere Namen werden abgelehnt"),
    };
    return c;
  }();
  return command;
}

Args args_from_parsed(const cmd::ParsedArgs& parsed) {
  Args args;
  for (const std::string& folder : parsed.texts("library")) args.library.emplace_back(folder);
  if (const auto output = parsed.optional_text("output")) args.output = *output;
  if (const auto config = parsed.optional_text("config")) args.config = *config;
  args.port = static_cast<std::uint16_t>(parsed.unsigned_value("port"));
  args.bind = parsed.text("bind");
  args.host_name = parsed.optional_text("host_name");
  args.allow_hosts = parsed.texts("allow_host");
  return args;
}

std::vector<std::string> allowed_host_names(const Args& args) {
  std::vector<std::string> names = machine_host_names();
  if (args.host_name) names.push_back(*args.host_name);
  names.insert(names.end(), args.allow_hosts.begin(), args.allow_hosts.end());
  return names;
}

fs::path setup_file_path(const Args& args) {
  if (args.config) return *args.config;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return fs::path(kSetupFileName);
  return program.parent_path() / kSetupFileName;
}

std::string host_name(const Args& args, const fs::path& hostname_file) {
  if (args.host_name) return *args.host_name;
  if (const std::optional<std::string> text = read_whole_file(hostname_file)) {
    if (io::is_valid_utf8(*text)) {
      std::string trimmed = trim_text(*text);
      if (!trimmed.empty()) return trimmed;
    }
  }
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (std::optional<std::string> value = valid_environment_text(variable)) return *value;
  }
  return "Tessarine";
}

SharedState build_state(const Args& args, const LinePrinter& print) {
  const fs::path config_path = setup_file_path(args);
  LoadedSetup loaded = load_setup(config_path, args, print);
  base::set_english(loaded.setup.sprache == std::optional<std::string>("en"));
  auto state = std::make_shared<AppState>(print);
  state->config_path = config_path;
  state->settings.set(choose_settings(loaded.setup));
  SetupState setup;
  setup.music_folders = check_music_folders(loaded.setup);
  setup.output_folder = check_target(loaded.setup, setup.music_folders);
  setup.archive_folder = check_archive(loaded.setup, setup.music_folders, setup.output_folder);
  setup.setup = std::move(loaded.setup);
  state->setup.replace(std::move(setup));
  if (loaded.unreadable_file) state->saves.mark_unreadable();
  state->host = host_name(args);
  state->allowed_hosts = AllowedHosts(allowed_host_names(args));
  return state;
}

int run_server(const Args& args, const LinePrinter& print) {
  // Before any thread starts: arenas are made as threads first allocate.
  limit_malloc_arenas();
  base::raise_open_file_limit();
  // The pool's worker threads start now, while memory is plenty (base/pool.h).
  base::start_pool();
  const SharedState state = build_state(args, print);
  remove_leftover_intermediates(*state);
  start_leftover_cleanup(state);
  start_library_scan(state);
  start_worker(state);
  std::optional<Listener> listener;
  try {
    listener = Listener::open(args.bind, args.port);
  } catch (const base::Error& error) {
    print_error_line("Error: " + error.long_text());
    return 1;
  }
  print_banner(*state, *listener, print);
  const base::Error failure = accept_connections(state, *listener);
  print_error_line("Error: " + failure.long_text());
  return 1;
}

int server_main(int argc, const char* const* argv, const LinePrinter& print) {
  const cmd::ParseOutcome parsed =
      cmd::parse(build_server_command(), cmd::arguments_of(argc, argv));
  if (const std::optional<int> status = cmd::print_unless_parsed(parsed)) return *status;
  return run_server(args_from_parsed(parsed.args), print);
}

}  // namespace tessarine::server
