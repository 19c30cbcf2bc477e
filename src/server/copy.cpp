/*
 * Copies files and folder trees, writing each file under a temporary name and then renaming it,
 * and runs one such copy at a time on a background thread for the archive routes. `archive_save`
 * and `archive_load` go through `archive_copy`, which resolves the source and checks free space.
 * `start_copy` then records the running copy in `state->copy` and launches `copy_thread`. That
 * thread calls `copy_tree`, whose progress callback updates `done` under the copy lock, and at the
 * end records the outcome and logs it. A process-wide set of claimed destinations makes any two
 * writers of the same file take turns.
 */
#include "server/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "base/unique_fd.h"
#include "server/disk_space.h"
#include "server/guard.h"
#include "server/listings.h"
#include "server/log.h"
#include "server/text.h"

namespace tessarine::server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each read and write moves up to 4 MiB, so progress is reported, and the copy lock taken, at most
// once per chunk.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

std::mutex claims_mutex;
std::condition_variable claims_released;
// Keys are lexically normal destination paths; every waiter shares one condition variable,
// whatever key it waits for.
std::set<std::string> claimed_destinations;  // guarded by claims_mutex

[[noreturn]] void throw_errno() { throw errno_error(errno); }

void make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw system_error(error);
}

// Removes the temporary file unless the copy got as far as its rename.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  // Runs on every exit from copy_file once the temporary name exists, including exceptions thrown
  // by the unlink, open, copy, fsync, close or rename; a failed unlink here is ignored.
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

void copy_bytes(int from, int to, std::uint64_t& counter, const CopyProgress& progress) {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other error throws with the system's text.
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (got == 0) return;
    if (const int error = base::write_all(to, buffer.data(), static_cast<std::size_t>(got))) {
      throw errno_error(error);
    }
    // The counter runs across the whole tree, so the callback receives the total so far, not this
    // file's bytes.
    counter += static_cast<std::uint64_t>(got);
    progress(counter);
  }
}

void copy_file(const fs::path& source, const fs::path& destination, std::uint64_t& counter,
               const CopyProgress& progress) {
  // Held for the whole function, so a second writer of the same destination waits here; when it
  // proceeds it finds the finished file and takes the same-size skip.
  const DestinationClaim claim(destination);
  // Opened without blocking and checked on the descriptor: a FIFO or device
  // put in place of the checked file is refused, not read.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) throw_errno();
  struct stat source_status {};
  if (::fstat(in.get(), &source_status) != 0) throw_errno();
  // A source that is not a regular file is left out silently and adds nothing to the counter.
  if (!S_ISREG(source_status.st_mode)) return;
  const auto length = static_cast<std::uint64_t>(source_status.st_size);

  struct stat existing {};
  // A destination that already holds as many bytes as the source counts as copied: its length is
  // added and reported without reading either file. Only sizes are compared, not contents.
  if (::stat(destination.c_str(), &existing) == 0 &&
      static_cast<std::uint64_t>(existing.st_size) == length) {
    counter += length;
    progress(counter);
    return;
  }
  make_folders(destination.parent_path());

  TemporaryFile temporary(temporary_copy_path(destination));
  // Whatever lies under the temporary name (an interrupted copy's file, a
  // link, a FIFO) is removed itself, then the file is made anew: nothing is
  // written through a link or waited on.
  if (::unlink(temporary.path().c_str()) != 0 && errno != ENOENT) throw_errno();
  // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse anything that appeared under the
  // name after the unlink.
  base::UniqueFd out(::open(temporary.path().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) throw_errno();
  copy_bytes(in.get(), out.get(), counter, progress);
  // The data is forced to storage and the result of closing is checked before the rename, so the
  // final name only ever points at a complete file.
  if (::fsync(out.get()) != 0) throw_errno();
  if (const int error = out.reset()) throw errno_error(error);
  if (::rename(temporary.path().c_str(), destination.c_str()) != 0) throw_errno();
  // The temporary is left alone only after a successful rename, when its name no longer exists.
  temporary.keep();
}

void copy_entry(const fs::path& source, const fs::path& destination, std::uint64_t& counter,
                const CopyProgress& progress, std::vector<FileId>& chain) {
  struct stat st {};
  // stat follows links, so a link to a file or folder is copied as the thing it points to.
  if (::stat(source.c_str(), &st) != 0) throw_errno();
  if (S_ISREG(st.st_mode)) return copy_file(source, destination, counter, progress);
  if (!S_ISDIR(st.st_mode)) return;  // FIFOs, devices and sockets are not copied
  const FileId id{st.st_dev, st.st_ino};
  // `chain` holds the device and inode of each folder on the current walk. A folder that is its
  // own ancestor through a link is skipped, while the same folder reached on two separate branches
  // is copied each time.
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;

  make_folders(destination);
  std::vector<FolderEntry> entries = list_folder(source);
  // Sorting by name fixes the copy order from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  chain.push_back(id);
  for (const FolderEntry& entry : entries) {
    if (is_skipped_name(entry.name)) continue;
    copy_entry(entry.path, destination / entry.name, counter, progress, chain);
  }
  // Popped after the children, so only ancestors stay in the chain, not finished siblings.
  chain.pop_back();
}

enum class Direction { ToArchive, ToOutput };

json archive_copy(const SharedState& state, std::string_view path_text, Direction direction,
                  const CopyLauncher& launch) {
  // Both getters throw when their folder is absent, so either direction needs both folders set.
  const fs::path output = setup_output(*state);
  const fs::path archive = setup_archive(*state);
  const bool to_archive = direction == Direction::ToArchive;
  const fs::path& from = to_archive ? output : archive;
  const fs::path& to = to_archive ? archive : output;

  const fs::path source = resolve_shared_path(path_text, std::span(&from, 1));
  // The guard placed the source inside `from`.
  const fs::path relative = path_below(source, from).value_or(fs::path());
  // An empty relative path means the chosen path is `from` itself, and copying that whole root is
  // refused.
  if (relative.empty()) {
    throw base::Error(base::tr("bitte ein Album oder Stück wählen", "please choose an album or track"));
  }
  const std::string relative_text = shown(relative);
  // When the free space cannot be learned, the copy goes ahead unchecked.
  if (const std::optional<FolderSpace> space = folder_space(to)) {
    if (space->available_bytes < folder_size(source)) {
      throw base::Error(
          to_archive ? base::tr("im Archiv ist nicht genug Platz für {}",
                                "not enough space in the archive for {}", relative_text)
                     : base::tr("auf der RAM-Disk ist nicht genug Platz für {}; erst etwas entfernen",
                                "not enough space on the RAM disk for {}; remove something first",
                                relative_text));
    }
  }
  std::string label = to_archive
                          ? base::tr("„{}“ ins Archiv", "“{}” to the archive", relative_text)
                          : base::tr("„{}“ auf die RAM-Disk", "“{}” to the RAM disk", relative_text);
  // The destination mirrors the source's place: "Album/01.flac" below the output goes to the same
  // relative path below the archive.
  return start_copy(state, source, to / relative, std::move(label), launch);
}

}  // namespace

fs::path temporary_copy_path(const fs::path& destination) {
  // Example: "/out/Album/01.flac" gives "/out/Album/.01.flac.kopie".
  return destination.parent_path() / ("." + destination.filename().native() + ".kopie");
}

DestinationClaim::DestinationClaim(const fs::path& destination)
    : key_(destination.lexically_normal().native()) {
  std::unique_lock lock(claims_mutex);
  // Blocks until no other claim holds this key, then takes the key while still holding the mutex,
  // so two waiters cannot both win.
  claims_released.wait(lock, [&] { return !claimed_destinations.contains(key_); });
  claimed_destinations.insert(key_);
}

DestinationClaim::~DestinationClaim() {
  {
    const std::lock_guard lock(claims_mutex);
    claimed_destinations.erase(key_);
  }
  // notify_all because waiters for other keys share the variable, and each one rechecks its own
  // key.
  claims_released.notify_all();
}

void copy_tree(const fs::path& source, const fs::path& destination, std::uint64_t& counter,
               const CopyProgress& progress) {
  std::vector<FileId> chain;
  // Each call starts a fresh chain, so cycle detection begins at `source`.
  copy_entry(source, destination, counter, progress, chain);
}

// std::thread's constructor throws std::system_error when no thread can be made, and start_copy
// catches that.
void launch_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

json start_copy(const SharedState& state, const fs::path& source, const fs::path& destination,
                std::string label, const CopyLauncher& launch) {
  // Measured before the copy lock: a status poll waits for that lock while it
  // holds the queue lock, so a long walk under it would stall every poll.
  const std::uint64_t total = folder_size(source);
  {
    const std::lock_guard lock(state->copy_mutex);
    // The check and the new record happen in one hold of the lock, so two requests cannot both
    // start a copy; a finished or failed record is simply replaced.
    if (state->copy && state->copy->state == "laeuft") {
      throw base::Error(base::tr("es wird gerade schon kopiert, bitte kurz warten",
                                 "a copy is already running, please wait a moment"));
    }
    state->copy = CopyState{label, "laeuft", 0, total};
  }
  try {
    // The lambda captures copies of the shared pointer, the paths and the label, so the thread
    // keeps the state alive after the request returns.
    launch([state, source, destination, label] { copy_thread(state, source, destination, label); });
  } catch (const std::exception& failure) {
    std::string text = fmt::format("{}: {}", label, failure.what());
    {
      const std::lock_guard lock(state->copy_mutex);
      // The record set above is marked failed, so a later request may start a copy again.
      state->copy->state = "fehler";
      state->copy->text = text;
    }
    // Logged after the copy lock is released, for the same reason given in copy_thread.
    log_line(*state, base::tr("Kopieren fehlgeschlagen: {}", "Copy failed: {}", text));
    throw base::Error(std::move(text));
  }
  return json{{"ok", true}};
}

void copy_thread(const SharedState& state, const fs::path& source, const fs::path& destination,
                 const std::string& label) {
  std::uint64_t counter = 0;
  std::optional<std::string> failure;
  try {
    copy_tree(source, destination, counter,
              [&state](std::uint64_t bytes) { copy_progress(*state, bytes); });
  } catch (const base::Error& error) {
    // base::Error supplies its short text and other exceptions their what() text, so a failed copy
    // ends as a recorded outcome rather than an exception leaving the thread.
    failure = error.short_text();
  } catch (const std::exception& error) {  // thread top: exhausted memory and the like
    failure = error.what();
  }
  std::string line;
  {
    const std::lock_guard lock(state->copy_mutex);
    // Emplaced only when absent, so the outcome always has a record to land in.
    if (!state->copy) state->copy.emplace();
    if (failure) {
      state->copy->state = "fehler";
      state->copy->text = fmt::format("{}: {}", label, *failure);
      line = base::tr("Kopieren fehlgeschlagen: {}", "Copy failed: {}", state->copy->text);
    } else {
      state->copy->state = "fertig";
      state->copy->text = base::tr("{}: fertig", "{}: done", label);
      line = state->copy->text;
    }
  }
  // Written after the copy lock is released: standard output may block, and
  // the status reply takes the copy lock while it holds the queue lock.
  log_line(*state, std::move(line));
}

void copy_progress(AppState& state, std::uint64_t bytes) {
  const std::lock_guard lock(state.copy_mutex);
  // Does nothing when no record exists; only `done` changes, and `total` keeps the size measured
  // at the start.
  if (state.copy) state.copy->done = bytes;
}

json archive_save(const SharedState& state, std::string_view path_text, const CopyLauncher& launch) {
  // Both routes share archive_copy and differ only in direction.
  return archive_copy(state, path_text, Direction::ToArchive, launch);
}

json archive_load(const SharedState& state, std::string_view path_text, const CopyLauncher& launch) {
  return archive_copy(state, path_text, Direction::ToOutput, launch);
}

}  // namespace tessarine::server
