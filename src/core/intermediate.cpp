// Stage-1 folders, phase files and their removal (POSIX file descriptors).

#include "core/intermediate.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/assert.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace tessarine::core {

namespace fs = std::filesystem;

namespace {

// Process-wide counter of stage-1 folders; values are never reused.
std::atomic<std::uint64_t> folder_counter{0};

// Attempts at a fresh folder name before giving up (each one only fails when
// a folder of that name exists already).
constexpr int kFolderAttempts = 1000;

std::string system_text(int error) { return std::strerror(error); }

// A path in a message: UTF-8, invalid bytes replaced.
std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

base::Error io_error(std::string_view action, const fs::path& path, int error) {
  return base::Error(fmt::format("{} {}: {}", action, shown(path), system_text(error)));
}

using base::UniqueFd;

// Removes entry `name` of the folder open as `dirfd` (or a path relative to
// the working folder with AT_FDCWD). Folders are emptied first; links are
// removed themselves and never followed. Returns true when the entry is gone.
bool remove_entry(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  fd.release();  // now owned by `dir`
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    names.emplace_back(entry_name);
  }
  for (const std::string& entry_name : names) remove_entry(::dirfd(dir), entry_name.c_str());
  ::closedir(dir);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

void remove_folder(const fs::path& folder) {
  if (!folder.empty()) remove_entry(AT_FDCWD, folder.c_str());
}

// One phase file open for writing through its own buffer.
struct PhaseWriter {
  UniqueFd fd;
  fs::path path;
  std::unique_ptr<unsigned char[]> buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kPhaseFileBuffer);
  std::size_t fill = 0;
  std::uint64_t records = 0;

  // Returns errno of a failing write, else 0.
  int append(double value) {
    if (fill + sizeof value > kPhaseFileBuffer) {
      if (const int error = flush()) return error;
    }
    std::memcpy(buffer.get() + fill, &value, sizeof value);
    fill += sizeof value;
    ++records;
    return 0;
  }
  int flush() {
    const int error = base::write_all(fd.get(), buffer.get(), fill);
    fill = 0;
    return error;
  }
};

// Phase file j of the stage-1 folder open as `folder_fd` (`folder` is its
// path, for messages): created exclusively, never through a link.
PhaseWriter create_phase_file(int folder_fd, const fs::path& folder, std::uint64_t j) {
  const std::string name = std::to_string(j);
  PhaseWriter writer;
  writer.path = folder / name;
  writer.fd = UniqueFd(::openat(folder_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (writer.fd.get() < 0) throw io_error("cannot create", writer.path, errno);
  return writer;
}

// Reopens phase file j for reading, never through a link.
PhaseReader open_phase_file(int folder_fd, const fs::path& folder, std::uint64_t j) {
  const std::string name = std::to_string(j);
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw io_error("cannot open", folder / name, errno);
  return PhaseReader(std::move(fd), folder / name);
}

// Context of the disk sink: the range, the writers and the first failure.
struct DiskSinkContext {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t phases = 1;
  std::vector<PhaseWriter>* writers = nullptr;
  std::optional<base::Error> error;
  bool out_of_order = false;
  bool all_finite = true;
};

void disk_sink(void* context, std::uint64_t index, double value) {
  auto& sink = *static_cast<DiskSinkContext*>(context);
  if (sink.error || sink.out_of_order) return;
  if (index < sink.start || index - sink.start >= sink.count) return;
  if (!std::isfinite(value)) sink.all_finite = false;
  const std::uint64_t offset = index - sink.start;
  PhaseWriter& writer = (*sink.writers)[offset % sink.phases];
  // Records are appended, so each file must receive its samples in time order.
  if (offset != offset % sink.phases + writer.records * sink.phases) {
    sink.out_of_order = true;
    return;
  }
  if (const int error = writer.append(value))
    sink.error = io_error("cannot write", writer.path, error);
}

// Removes the folder on every exit that did not hand it over.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() { remove_folder(folder_); }
  void release() { folder_.clear(); }

 private:
  fs::path folder_;
};

// Makes the stage-1 folder: parents with mode 0777, the leaf exclusively with
// mode 0700, a fresh counter value for every name that exists already.
fs::path make_stage_one_folder(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    throw base::Error(fmt::format("cannot create {}: {}", shown(parent), ec.message()));
  }
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    const std::uint64_t counter = folder_counter.fetch_add(1, std::memory_order_relaxed);
    fs::path folder = parent / stage_one_folder_name(pid, counter);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) throw io_error("cannot create", folder, errno);
  }
  throw base::Error(
      fmt::format("cannot create a stage-1 folder in {}: {}", shown(parent), system_text(EEXIST)));
}

}  // namespace

// ---- PhaseReader ---------------------------------------------------------------

PhaseReader::PhaseReader(UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(kPhaseFileBuffer)) {}

std::optional<base::Error> PhaseReader::read(double& value) {
  value = 0.0;
  if (fd_.get() < 0 || !buffer_) return base::Error(fmt::format("{} is closed", shown(path_)));
  while (end_ - begin_ < sizeof value) {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t got = ::read(fd_.get(), buffer_.get() + end_, kPhaseFileBuffer - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot read", path_, errno);
    }
    if (got == 0) return base::Error(fmt::format("cannot read {}: file too short", shown(path_)));
    end_ += static_cast<std::size_t>(got);
  }
  std::memcpy(&value, buffer_.get() + begin_, sizeof value);
  begin_ += sizeof value;
  return std::nullopt;
}

// ---- DiskIntermediate ------------------------------------------------------------

DiskIntermediate::DiskIntermediate(std::vector<PhaseReader> readers, std::filesystem::path folder,
                                   std::uint64_t count, bool all_finite)
    : readers_(std::move(readers)),
      folder_(std::move(folder)),
      count_(count),
      all_finite_(all_finite) {}

DiskIntermediate::DiskIntermediate(DiskIntermediate&& other) noexcept
    : readers_(std::move(other.readers_)),
      folder_(std::move(other.folder_)),
      count_(other.count_),
      pos_(other.pos_),
      read_error_(std::move(other.read_error_)),
      all_finite_(other.all_finite_) {
  other.readers_.clear();
  other.folder_.clear();
}

DiskIntermediate& DiskIntermediate::operator=(DiskIntermediate&& other) noexcept {
  if (this != &other) {
    drop_disk_intermediate(*this);
    readers_ = std::move(other.readers_);
    folder_ = std::move(other.folder_);
    count_ = other.count_;
    pos_ = other.pos_;
    read_error_ = std::move(other.read_error_);
    all_finite_ = other.all_finite_;
    other.readers_.clear();
    other.folder_.clear();
  }
  return *this;
}

DiskIntermediate::~DiskIntermediate() { drop_disk_intermediate(*this); }

double next_sample(DiskIntermediate& d) {
  if (d.pos_ >= d.count_) return 0.0;
  if (d.readers_.empty()) {
    // Dropped or moved from: no file to read (and no phase count to divide by).
    ++d.pos_;
    if (!d.read_error_) d.read_error_ = base::Error("the stage-1 intermediate is closed");
    return 0.0;
  }
  const std::uint64_t phase = d.pos_ % d.readers_.size();
  ++d.pos_;
  double value = 0.0;
  if (auto error = d.readers_[phase].read(value)) {
    if (!d.read_error_) d.read_error_ = std::move(*error);
    return 0.0;
  }
  return value;
}

void drop_disk_intermediate(DiskIntermediate& d) {
  for (PhaseReader& reader : d.readers_) reader.close();
  d.readers_.clear();
  remove_folder(d.folder_);
  d.folder_.clear();
}

// ---- Writing -----------------------------------------------------------------------

std::string stage_one_folder_name(std::uint64_t pid, std::uint64_t counter) {
  return fmt::format("{}{}-{}", kStageOneFolderPrefix, pid, counter);
}

DiskIntermediate write_intermediate(const std::filesystem::path& parent, std::uint64_t phases,
                                    std::uint64_t start, std::uint64_t count,
                                    const std::atomic<bool>* cancel,
                                    const std::function<void(SampleSink)>& produce) {
  base::ensure(phases > 0, "attempt to divide by zero: no output phase");
  const fs::path folder = make_stage_one_folder(parent);
  FolderGuard guard(folder);
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) throw io_error("cannot open", folder, errno);

  std::vector<PhaseWriter> writers;
  writers.reserve(phases);
  for (std::uint64_t j = 0; j < phases; ++j) {
    writers.push_back(create_phase_file(folder_fd.get(), folder, j));
  }

  DiskSinkContext context;
  context.start = start;
  context.count = count;
  context.phases = phases;
  context.writers = &writers;
  produce(SampleSink{&context, &disk_sink});

  if (context.out_of_order) {
    base::internal_error("stage-1 samples arrived out of phase order");
  }
  if (context.error) throw *context.error;
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    throw base::interrupted_error();
  }
  for (PhaseWriter& writer : writers) {
    if (const int error = writer.flush()) throw io_error("cannot write", writer.path, error);
  }
  for (PhaseWriter& writer : writers) {
    if (const int error = writer.fd.reset()) throw io_error("cannot close", writer.path, error);
  }
  writers.clear();

  std::vector<PhaseReader> readers;
  readers.reserve(phases);
  for (std::uint64_t j = 0; j < phases; ++j) {
    readers.push_back(open_phase_file(folder_fd.get(), folder, j));
  }
  guard.release();
  return DiskIntermediate(std::move(readers), folder, count, context.all_finite);
}

std::uint64_t resampler_phase_count(std::uint64_t frames, const ReconstructionPlan& plan) {
  base::ensure(plan.down > 0, "attempt to divide by zero: down is 0");
  // The equal-rate path emits in time order: one file.
  if (plan.up == plan.down) return 1;
  return reconstruction_shape(frames, plan).phases;
}

DiskIntermediate reconstruct_to_disk(std::span<const double> samples,
                                     const ReconstructionPlan& plan, std::uint64_t start,
                                     std::uint64_t count, const std::filesystem::path& parent,
                                     const std::atomic<bool>* cancel) {
  const std::uint64_t frames = samples.size();
  const std::uint64_t length = output_length(frames, plan);
  base::ensure(start <= length && count <= length - start, "range outside the output");
  const std::uint64_t phases = resampler_phase_count(frames, plan);
  return write_intermediate(parent, phases, start, count, cancel, [&](SampleSink sink) {
    reconstruct_stream(samples, plan, sink, cancel);
  });
}

// ---- Removal of leftovers ------------------------------------------------------------

namespace {

// The process id in "tessarine-stufe1-{pid}-{counter}", when there is one.
std::optional<pid_t> folder_pid(std::string_view name) {
  name.remove_prefix(kStageOneFolderPrefix.size());
  const std::size_t dash = name.find('-');
  const std::string_view digits = name.substr(0, dash);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (value == 0 || value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(value);
}

// A process other than this one that still runs and may own the folder.
bool owned_by_other_live_process(std::string_view name) {
  const std::optional<pid_t> pid = folder_pid(name);
  if (!pid || *pid == ::getpid()) return false;
  return ::kill(*pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::uint64_t remove_stale_intermediates(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return 0;
  fd.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() >= kStageOneFolderPrefix.size() && name.starts_with(kStageOneFolderPrefix)) {
      names.emplace_back(name);
    }
  }
  std::uint64_t removed = 0;
  for (const std::string& name : names) {
    if (owned_by_other_live_process(name)) continue;
    if (remove_entry(::dirfd(listing), name.c_str())) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace tessarine::core
