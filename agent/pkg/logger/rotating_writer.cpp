/*
 * Appends log lines to a file, moves the file to a time-stamped backup before a line would push it
 * past the size limit, and removes or gzips backups on a background thread. A write takes the lock
 * of the state shared by writers on the same path, opens the file if it is closed, rotates if
 * needed and then writes the line. Opening for a write and rotating both flag work for the worker,
 * which starts on the first request and applies the count limit, the age limit and compression in
 * that order. The worker never takes the file lock, so logging goes on during clean-up.
 * Destruction joins the worker before the state it reads goes away.
 */
#include "agent/pkg/logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/runtime/task.h"

namespace agent::logger {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr int64_t kDefaultMaxSize = 50LL * 1024 * 1024;
constexpr size_t kBackupTimeLen = 23;  // "2006-01-02T15-04-05.000"

std::string errnoText(int err) { return runtime::StrError(err); }

// Goes straight to descriptor 2 and not through a logger, which might lead back into this writer.
// The result is dropped because there is no further place to report to.
void reportStderr(std::string_view text) {
  std::string line = fmt::format("log rotation: {}\n", text);
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

// Directory, "<base without extension>-" and extension (from the last dot of the base name).
struct NameParts {
  std::string dir;     // for listing: "." when the name has no directory
  std::string prefix;  // full path prefix of backups
  std::string basePrefix;
  std::string ext;
};

// "/var/log/qora.log" gives dir "/var/log", prefix "/var/log/qora-", basePrefix "qora-" and ext
// ".log". A bare "qora" gives dir ".", prefix "qora-" and an empty ext. Backup names are built
// from prefix and ext and recognised by basePrefix and ext, so both sides must keep using this
// split.
NameParts splitName(const std::string& fileName) {
  fs::path p(fileName);
  NameParts out;
  std::string base = p.filename().string();
  auto dot = base.rfind('.');
  out.ext = dot == std::string::npos ? std::string() : base.substr(dot);
  out.basePrefix = base.substr(0, base.size() - out.ext.size()) + "-";
  std::string parent = p.parent_path().string();
  out.dir = parent.empty() ? "." : parent;
  out.prefix = parent.empty() ? out.basePrefix : (p.parent_path() / out.basePrefix).string();
  return out;
}

std::string formatBackupTime(system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down instead of towards zero keeps the millisecond part within 0 to 999 even for
  // times before 1970.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // UTC keeps the names in step with real time when the local zone or daylight saving changes.
  // parseBackupTime reads them back with timegm, so the two must stay a pair.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

// The inverse of formatBackupTime, and the test of whether a file is a backup at all. Anything of
// another length or shape, such as the "old" in "qora-old.log", gives nullopt, and the clean-up
// leaves that file alone.
std::optional<system_clock::time_point> parseBackupTime(std::string_view s) {
  if (s.size() != kBackupTimeLen) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the shape stands for a digit, and any other character must match itself. Later
    // steps subtract '0' without checking, so they depend on this loop.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t tt = timegm(&tm);
  return system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
}

// Clean-up and compression of one writer never overlap with another writer's on the same
// files (a reconfigured logger briefly has an old and a new writer on one file).
std::mutex& millMutex() {
  static std::mutex m;
  return m;
}

// The open file of a log path. Writers on one path share it, so that the short overlap of an
// old and a new writer during reconfiguration neither truncates nor rotates the other's lines.
struct FileState {
  std::mutex mu;
  int fd = -1;
  int64_t size = 0;
  ~FileState() {
    if (fd >= 0) ::close(fd);
  }
};

// The key is the absolute path with "." and ".." folded, so "logs/../a.log" and "a.log" share one
// state. Symbolic links are not resolved. The map holds weak pointers: a state lives as long as
// some writer holds it, and expired entries are swept on the next call.
std::shared_ptr<FileState> fileStateFor(const std::string& fileName) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<FileState>> states;
  std::error_code ec;
  fs::path abs = fs::absolute(fileName, ec);
  std::string key = (ec ? fs::path(fileName) : abs).lexically_normal().string();
  std::lock_guard lk(mu);
  std::erase_if(states, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = states[key];
  if (auto st = slot.lock()) return st;
  auto st = std::make_shared<FileState>();
  slot = st;
  return st;
}

struct Backup {
  std::string path;
  std::string plainName;  // without ".gz", so a file and its compressed copy count once
  system_clock::time_point time;
  bool compressed = false;
};

}  // namespace

std::string RotatingWriter::BackupName(const std::string& fileName, system_clock::time_point t) {
  NameParts parts = splitName(fileName);
  return parts.prefix + formatBackupTime(t) + parts.ext;
}

struct RotatingWriter::Impl {
  // The order of the members matters here: opts is filled first, parts and file are derived from
  // it, and fd and size are references into the shared state, not copies.
  explicit Impl(RotatingOptions o)
      : opts(std::move(o)),
        parts(splitName(opts.fileName)),
        file(fileStateFor(opts.fileName)),
        fd(file->fd),
        size(file->size) {}

  RotatingOptions opts;
  NameParts parts;

  std::shared_ptr<FileState> file;  // file->mu guards fd and size
  int& fd;
  int64_t& size;

  std::mutex wmu;  // the worker below
  std::condition_variable wcv;
  bool pending = false;
  bool busy = false;
  // Set under wmu so that a waiting worker cannot miss it, and atomic because clean-up and
  // compression also poll it without that lock.
  std::atomic<bool> stop{false};
  std::thread worker;

  system_clock::time_point now() const { return opts.time ? opts.time->Wall() : system_clock::now(); }
  // A limit of zero or less means the 50 MiB default, not an unlimited file.
  int64_t maxSize() const { return opts.maxSizeBytes > 0 ? opts.maxSizeBytes : kDefaultMaxSize; }

  runtime::Status closeFile() {
    if (fd < 0) return runtime::Ok();
    int r = ::close(fd);
    // Cleared before the result is checked, so a failed close is not tried again on a descriptor
    // number that may already belong to something else. A later write sees -1 and reopens the
    // file.
    fd = -1;
    if (r != 0) return runtime::Fail(fmt::format("close {}: {}", opts.fileName, errnoText(errno)));
    return runtime::Ok();
  }

  // A backup name that no earlier backup holds: rotations within one millisecond (or after the
  // clock stepped back) must not overwrite a backup.
  std::string freeBackupName() {
    auto t = now();
    std::string name;
    // Steps forward a millisecond at a time: if the name for .120 is taken, plain or gzipped, .121
    // is tried next.
    for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
      name = parts.prefix + formatBackupTime(t) + parts.ext;
      std::error_code ec;
      if (!fs::exists(name, ec) && !fs::exists(name + ".gz", ec)) break;
    }
    return name;
  }

  // With rotate, moves the current file (if there is one) to a backup name first. Then opens
  // the file for appending, creating it when missing; never truncates.
  runtime::Status openFile(bool rotate) {
    std::error_code ec;
    fs::create_directories(parts.dir, ec);
    if (ec) return runtime::Fail(fmt::format("can't make directories for new logfile: {}", ec.message()));

    mode_t mode = 0600;
    struct stat st {};
    bool existed = ::stat(opts.fileName.c_str(), &st) == 0;
    if (existed && rotate) {
      // The new file takes over the permissions of the one moved aside; without a rotation a
      // created file gets 0600.
      mode = st.st_mode & 07777;
      std::string backup = freeBackupName();
      if (::rename(opts.fileName.c_str(), backup.c_str()) != 0) {
        return runtime::Fail(fmt::format("can't rename log file: {}", errnoText(errno)));
      }
    }
    int f = ::open(opts.fileName.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
    if (f < 0) return runtime::Fail(fmt::format("can't open new logfile: {}", errnoText(errno)));
    struct stat now {};
    if (::fstat(f, &now) != 0) {
      int err = errno;
      ::close(f);
      return runtime::Fail(fmt::format("error getting log file info: {}", errnoText(err)));
    }
    // The mode given to open is reduced by the umask, so it is set again here together with the
    // owner. This is done just for a file that is still empty. Failures are ignored, since an
    // unprivileged process may not be allowed to change the owner.
    if (existed && rotate && now.st_size == 0) {
      (void)::fchmod(f, mode);
      (void)!::fchown(f, st.st_uid, st.st_gid);
    }
    fd = f;
    // Appending to an existing file must start from its real length, or the limit would be counted
    // from zero after a restart.
    size = now.st_size;
    return runtime::Ok();
  }

  runtime::Status openExistingOrNew(size_t writeLen) {
    // Asked for even without a rotation, so backups that an earlier run left uncompressed or over
    // the limits are dealt with at the first write.
    requestMill();
    struct stat st {};
    if (::stat(opts.fileName.c_str(), &st) != 0) {
      if (errno == ENOENT) return openFile(false);
      return runtime::Fail(fmt::format("error getting log file info: {}", errnoText(errno)));
    }
    if (st.st_size + static_cast<int64_t>(writeLen) > maxSize()) return rotate();
    if (auto opened = openFile(false); opened) return opened;
    return openFile(true);  // not ours to append to: move it aside and start over
  }

  runtime::Status rotate() {
    // The file is closed before the rename. If a later step fails, fd stays -1 and the next write
    // starts again from openExistingOrNew.
    if (auto st = closeFile(); !st) return st;
    if (auto st = openFile(true); !st) return st;
    requestMill();
    return runtime::Ok();
  }

  runtime::Status write(std::string_view line) {
    int64_t n = static_cast<int64_t>(line.size());
    // A line longer than the limit would not fit even into an empty file, so it is refused before
    // the current file is touched. A line of exactly the limit is accepted.
    if (n > maxSize()) {
      return runtime::Fail(fmt::format("write length {} exceeds maximum file size {}", n, maxSize()));
    }
    if (fd < 0) {
      if (auto st = openExistingOrNew(line.size()); !st) return st;
    }
    // With a limit of 1048576 and 1048500 bytes in the file, a line of 100 would reach 1048600, so
    // the file is rotated first and the line lands whole in the new one.
    if (size + n > maxSize()) {
      if (auto st = rotate(); !st) return st;
    }
    while (!line.empty()) {
      ssize_t w = ::write(fd, line.data(), line.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return runtime::Fail(fmt::format("write {}: {}", opts.fileName, errnoText(errno)));
      }
      // Counted per successful call, so size matches the file even if a later part of the line
      // fails.
      size += w;
      line.remove_prefix(static_cast<size_t>(w));
    }
    return runtime::Ok();
  }

  // ---- background clean-up and compression ----

  void requestMill() {
    // With no limits and no compression there is nothing to do, and no thread is started.
    if (opts.maxBackups <= 0 && opts.maxAgeDays <= 0 && !opts.compress) return;
    {
      std::lock_guard lk(wmu);
      if (stop) return;
      // A flag and not a counter: several rotations during one clean-up lead to a single further
      // pass, which lists the directory afresh and so covers them all.
      pending = true;
      if (!worker.joinable()) {
        worker = runtime::Spawn([this] { workerLoop(); },
                                [](const std::exception_ptr& e) { reportStderr(runtime::CrashText(e)); });
      }
    }
    wcv.notify_all();
  }

  // The lock is released during the clean-up, so a rotation can flag new work without waiting for
  // it. Stop is checked before pending, so work still queued at shutdown is dropped. RunGuarded
  // reports an exception to stderr, and the loop carries on.
  void workerLoop() {
    std::unique_lock lk(wmu);
    for (;;) {
      wcv.wait(lk, [&] { return pending || stop; });
      if (stop) break;
      pending = false;
      busy = true;
      lk.unlock();
      runtime::RunGuarded([this] { millRunOnce(); },
                          [](const std::exception_ptr& e) { reportStderr(runtime::CrashText(e)); });
      lk.lock();
      busy = false;
      wcv.notify_all();
    }
    busy = false;
    wcv.notify_all();
  }

  void waitIdle() {
    std::unique_lock lk(wmu);
    // Needs both flags: pending covers work not yet picked up, and busy covers a pass that is
    // running. It also returns once stop is set.
    wcv.wait(lk, [&] { return stop || (!pending && !busy); });
  }

  void stopWorker() {
    {
      std::lock_guard lk(wmu);
      stop = true;
    }
    wcv.notify_all();
    // Joining waits at most for the current step, because the clean-up checks stop while it polls
    // for the mill lock, between files and before each block it compresses.
    if (worker.joinable()) worker.join();
  }

  // Returns the backups of this log file, newest first, which the count limit in millRunOnce
  // depends on. A directory that cannot be read ends the listing with whatever was found so far.
  std::vector<Backup> listBackups() {
    std::vector<Backup> out;
    const std::string gzExt = parts.ext + ".gz";
    std::error_code ec;
    for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      std::string name = it->path().filename().string();
      if (!name.starts_with(parts.basePrefix)) continue;
      std::string_view rest = std::string_view(name).substr(parts.basePrefix.size());
      Backup b;
      // The compressed form is tested first because of names without an extension: every text ends
      // with an empty ext, so the ".gz" would stay in rest and the time would not parse.
      if (rest.ends_with(gzExt)) {
        b.compressed = true;
        rest.remove_suffix(gzExt.size());
      } else if (rest.ends_with(parts.ext)) {
        rest.remove_suffix(parts.ext.size());
      } else {
        continue;
      }
      auto t = parseBackupTime(rest);
      if (!t) continue;
      b.path = it->path().string();
      b.plainName = b.compressed ? name.substr(0, name.size() - 3) : name;
      b.time = *t;
      out.push_back(std::move(b));
    }
    std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    return out;
  }

  void millRunOnce() {
    // Polled rather than waited for, so that stopping this writer never waits for another's work.
    std::unique_lock lk(millMutex(), std::defer_lock);
    while (!lk.try_lock()) {
      if (stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<Backup> files = listBackups();
    std::vector<Backup> remove;

    if (opts.maxBackups > 0 && static_cast<size_t>(opts.maxBackups) < files.size()) {
      std::set<std::string> preserved;
      std::vector<Backup> keep;
      for (auto& f : files) {
        preserved.insert(f.plainName);
        // The set counts names, not files. With a limit of 2 and the list T3.log, T2.log,
        // T2.log.gz, T1.log, the set grows to 1, 2, 2 and 3, so T1.log alone is removed.
        if (preserved.size() > static_cast<size_t>(opts.maxBackups)) {
          remove.push_back(f);
        } else {
          keep.push_back(f);
        }
      }
      files = std::move(keep);
    }
    if (opts.maxAgeDays > 0) {
      // Age comes from the time in the name, not from the file's own timestamps, so copying or
      // touching a backup does not prolong its life.
      auto cutoff = now() - std::chrono::hours(24) * opts.maxAgeDays;
      std::vector<Backup> keep;
      for (auto& f : files) {
        if (f.time < cutoff) {
          remove.push_back(f);
        } else {
          keep.push_back(f);
        }
      }
      files = std::move(keep);
    }
    for (auto& f : remove) {
      std::error_code ec;
      fs::remove(f.path, ec);
      if (ec) reportStderr(fmt::format("remove {}: {}", f.path, ec.message()));
    }
    if (!opts.compress) return;
    for (auto& f : files) {
      if (f.compressed) continue;
      if (stop) return;
      // An interrupted compression is not reported: the plain file is still there, and a later
      // pass picks it up.
      if (auto st = compressFile(f.path, f.path + ".gz"); !st && !stop) reportStderr(st.error().Text());
    }
  }

  // gzip src into dst, then remove src. An interrupted or failed run removes dst and keeps src.
  runtime::Status compressFile(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return runtime::Fail(fmt::format("failed to open log file: {}", errnoText(errno)));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
      int err = errno;
      ::close(in);
      return runtime::Fail(fmt::format("failed to stat log file: {}", errnoText(err)));
    }
    // A leftover from a run that was cut off is truncated and written anew. The file starts at
    // 0600 and then gets the mode and owner of the source.
    int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return runtime::Fail(fmt::format("failed to open compressed log file: {}", errnoText(err)));
    }
    (void)::fchmod(out, st.st_mode & 07777);
    (void)!::fchown(out, st.st_uid, st.st_gid);

    // Callers that report errno save it first, because the calls in here and deflateEnd may change
    // it.
    auto fail = [&](std::string text) {
      ::close(in);
      ::close(out);
      ::unlink(dst.c_str());
      return runtime::Fail(std::move(text));
    };

    z_stream zs{};
    // In zlib, 15 is the largest window, and adding 16 selects a gzip header and trailer instead
    // of the zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("failed to start gzip");
    }
    std::vector<unsigned char> inBuf(64 * 1024), outBuf(64 * 1024);
    auto writeAll = [&](const unsigned char* p, size_t len) {
      while (len > 0) {
        ssize_t w = ::write(out, p, len);
        if (w < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
      }
      return true;
    };
    bool eof = false;
    while (!eof) {
      if (stop) {
        deflateEnd(&zs);
        return fail("compression interrupted");
      }
      ssize_t r = ::read(in, inBuf.data(), inBuf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        deflateEnd(&zs);
        return fail(fmt::format("failed to read log file: {}", errnoText(err)));
      }
      // A read of 0 bytes still passes through deflate once, with Z_FINISH, to flush what is
      // buffered and write the trailer. An empty source therefore also becomes a complete gzip
      // file.
      eof = r == 0;
      zs.next_in = inBuf.data();
      zs.avail_in = static_cast<uInt>(r);
      int flush = eof ? Z_FINISH : Z_NO_FLUSH;
      int ret = Z_OK;
      // A full output buffer may mean that more output is waiting, so deflate is called again
      // until it leaves room.
      do {
        zs.next_out = outBuf.data();
        zs.avail_out = static_cast<uInt>(outBuf.size());
        ret = deflate(&zs, flush);
        if (ret == Z_STREAM_ERROR) {
          deflateEnd(&zs);
          return fail("gzip stream error");
        }
        if (!writeAll(outBuf.data(), outBuf.size() - zs.avail_out)) {
          int err = errno;
          deflateEnd(&zs);
          return fail(fmt::format("failed to write compressed log file: {}", errnoText(err)));
        }
      } while (zs.avail_out == 0);
      if (eof && ret != Z_STREAM_END) {
        deflateEnd(&zs);
        return fail("gzip stream not finished");
      }
    }
    deflateEnd(&zs);
    // The plain copy goes only once the compressed one is on disk (devices lose power).
    if (::fsync(out) != 0) {
      int err = errno;
      return fail(fmt::format("failed to sync compressed log file: {}", errnoText(err)));
    }
    ::close(in);
    // The source descriptor is already closed here, so the fail helper, which closes both, must
    // not be used from this point on.
    if (::close(out) != 0) {
      int err = errno;
      ::unlink(dst.c_str());
      return runtime::Fail(fmt::format("failed to close compressed log file: {}", errnoText(err)));
    }
    if (::unlink(src.c_str()) != 0) {
      return runtime::Fail(fmt::format("failed to remove log file: {}", errnoText(errno)));
    }
    return runtime::Ok();
  }
};

RotatingWriter::RotatingWriter(RotatingOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

const RotatingOptions& RotatingWriter::options() const { return impl_->opts; }

// The file itself closes with the last writer on its path.
RotatingWriter::~RotatingWriter() { impl_->stopWorker(); }

runtime::Status RotatingWriter::Write(std::string_view line) {
  // The lock belongs to the path, not to this writer, so lines from an old and a new writer on one
  // file cannot mix, and the size check and the write are one step.
  std::lock_guard lk(impl_->file->mu);
  return impl_->write(line);
}

// Closes the descriptor for all writers on the path and leaves the worker running. It is not
// final: the next Write from any of them finds the file closed and reopens it.
runtime::Status RotatingWriter::Close() {
  std::lock_guard lk(impl_->file->mu);
  return impl_->closeFile();
}

// Also works on a closed file: the close step does nothing, and an existing file on disk is still
// moved to a backup.
runtime::Status RotatingWriter::Rotate() {
  std::lock_guard lk(impl_->file->mu);
  return impl_->rotate();
}

// Takes no file lock, so other threads can keep writing while the caller waits.
void RotatingWriter::WaitIdle() { impl_->waitIdle(); }

}  // namespace agent::logger
