/*
 * Fetches the package list and package files from the OTA server through the REST client. GetFile
 * tries to resume when it has an offset and falls back to a full download; both ways open the
 * target and hand the descriptor to transfer, which streams the answer into a FileSink. The sink
 * judges the status before the file is changed, and transfer turns the outcome into a Status. What
 * has arrived stays on disk after a failure, so a later call can resume. No digest is computed
 * here, so success does not vouch for the content.
 */
#include "updater/internal/client/rest/otaclient/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "agent/pkg/runtime/text.h"
#include "updater/internal/commonerrors/commonerrors.h"

namespace updater::otaclient {

using agent::runtime::Error;
using agent::runtime::Fail;
using agent::runtime::Ok;
using agent::runtime::Status;

const std::string& DefaultToken() {
  // Built on the first call and kept until the process ends, so the reference may be held.
  static const std::string token = QOR_OTA_DEFAULT_TOKEN;
  return token;
}

Client::Client(std::shared_ptr<rest::IRestClient> baseClient, agent::logger::LoggerPtr log, std::string bearerToken)
    : baseClient_(std::move(baseClient)), log_(std::move(log)), bearerToken_(std::move(bearerToken)) {}

std::unique_ptr<Client> NewClient(const config::Settings* settings, const std::string& token,
                                  agent::logger::LoggerPtr log, rest::Timings timings) {
  // Without settings there is no base URL, and the methods use the logger unchecked, so neither
  // may be missing.
  if (settings == nullptr || !log) return nullptr;
  return std::make_unique<Client>(rest::NewRestClient(settings->OTA.URL, log, std::move(timings)), log, token);
}

agent::runtime::Result<OtaInstances> Client::GetUpdates(const agent::runtime::Context& ctx) {
  log_->Info().Msg("Запрос обновлений из ОТА...");
  const std::string& token = bearerToken_.empty() ? DefaultToken() : bearerToken_;
  auto r = baseClient_->Get(ctx, kApplicationsPath, {{"Authorization", "Bearer " + token}});
  // The three failures stay distinct: no answer at all, an answer other than 200, and a body that
  // does not decode. The first and last carry their cause.
  if (r.Err) {
    log_->Error().Msgf("ошибка выполнения запроса {}", r.Err->Text());
    return Fail(commonerrors::ErrServerUnavailable().Extend(*r.Err));
  }
  log_->Debug().Msgf("запрос {} {}", r.Body, r.Status);
  if (r.Status != 200) return Fail(commonerrors::ErrUnexpectedStatus());
  auto list = DecodeOtaInstances(r.Body);
  if (!list) return Fail(commonerrors::ErrUnmarshal().Extend(list.error()));
  return list;
}

namespace {

// "bytes 100-199/200" -> 100; nullopt when it is not of that form.
std::optional<int64_t> rangeStart(const std::string& v) {
  constexpr std::string_view kUnit = "bytes ";
  if (v.rfind(kUnit, 0) != 0) return std::nullopt;
  int64_t first = 0;
  const char* b = v.data() + kUnit.size();
  const char* e = v.data() + v.size();
  auto [p, ec] = std::from_chars(b, e, first);
  if (ec != std::errc() || p == e || *p != '-') return std::nullopt;
  return first;
}

std::string errnoText(const char* op, const std::string& path, int err) {
  return agent::runtime::PathErrorText(op, path, err);
}

// Writes the accepted answer into the open file. A ranged request takes a 206 only when its
// range starts where asked; a 200 (the server ignored the range) rewrites from the start.
// Nothing goes past the expected size.
class FileSink final : public rest::BodySink {
 public:
  // The descriptor is borrowed: the caller keeps it open until the request has ended and closes
  // it.
  FileSink(int fd, std::string path, int64_t offset, int64_t size)
      : fd_(fd), path_(std::move(path)), offset_(offset), size_(size) {}

  // Called again for each attempt of the retrying client (an error page, then the file).
  bool Begin(int status, const rest::Headers& header) override {
    if (status == 200) {
      // A retry may follow an attempt that already wrote, so the position is set anew for the
      // accepted answer.
      pos_ = 0;
    } else if (status == 206 && offset_ > 0) {
      auto it = header.find("Content-Range");
      auto start = it == header.end() ? std::nullopt : rangeStart(it->second);
      if (!start || *start != offset_) {
        err_ = Error(fmt::format("сервер вернул диапазон \"{}\" вместо запрошенного с {} байт",
                                 it == header.end() ? std::string() : it->second, offset_));
        refused_ = true;
        return true;  // Write refuses at once: the body is neither kept nor written
      }
      pos_ = offset_;
    } else {
      return false;  // an error page: kept for the status check
    }
    // Cuts off what lies past the start, so no old tail survives behind a shorter answer. Resuming
    // a 2 MiB file at 1 MiB leaves 1 MiB, and the answer is appended to that.
    if (::ftruncate(fd_, static_cast<off_t>(pos_)) != 0) {
      err_ = Error(errnoText("truncate", path_, errno));
      refused_ = true;
    }
    return true;
  }

  bool Write(std::string_view chunk) override {
    if (refused_) return false;
    // A chunk that would cross the limit is refused whole, not trimmed: with size 1000 and
    // position 900, a chunk of 200 leaves the file at 900 bytes.
    if (size_ > 0 && pos_ + static_cast<int64_t>(chunk.size()) > size_) {
      err_ = Error(fmt::format("сервер передаёт больше ожидаемых {} байт", size_));
      return false;
    }
    while (!chunk.empty()) {
      // pwrite may take part of the chunk, so the loop goes on with the rest at the advanced
      // position. An interrupted call is repeated; a result of 0 sets no errno and is reported as
      // EIO.
      const ssize_t n = ::pwrite(fd_, chunk.data(), chunk.size(), static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = Error(errnoText("write", path_, n < 0 ? errno : EIO));
        return false;
      }
      pos_ += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Error Failed() const override { return err_; }

 private:
  int fd_;
  std::string path_;
  int64_t offset_, size_;
  int64_t pos_ = 0;
  bool refused_ = false;
  // This text stands until a more exact reason replaces it.
  Error err_{"запись прервана"};
};

// Closes the descriptor at the end of the scope. It must not be copied, as both copies would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs the request into `fd`; the texts are those of both downloads.
Status transfer(rest::IRestClient& client, const agent::runtime::Context& ctx, const std::string& url,
                const rest::Headers& headers, int fd, const std::string& path, int64_t offset, int64_t size) {
  auto sink = std::make_shared<FileSink>(fd, path, offset, size);
  auto r = client.GetStream(ctx, url, headers, sink);
  if (r.Err) {
    // Streamed tells whether the sink had accepted the body, and so whether the text speaks of
    // writing or of the request.
    if (r.Streamed) return Fail(fmt::format("ошибка при записи данных: {}", r.Err->Text()));
    return Fail(Error::Wrap("ошибка выполнения запроса на загрузку обновлений: {}", *r.Err));
  }
  if (r.Streamed) return Ok();
  // No body was taken: an empty answer, or an error page.
  if (r.Status == 200) {
    // With an empty 200 answer the sink did not get to truncate, so the old content is removed
    // here.
    if (::ftruncate(fd, 0) != 0) return Fail(fmt::format("ошибка при записи данных: {}", errnoText("truncate", path, errno)));
    return Ok();
  }
  if (r.Status == 206 && offset > 0) return Ok();  // nothing left to send: the final check decides
  return Fail(fmt::format("ошибка выполнения запроса на загрузку обновлений: неожиданный статус ответа {}", r.Status));
}

}  // namespace

Status Client::GetFile(const agent::runtime::Context& ctx, const std::string& url, const std::string& path,
                       int64_t offset, int64_t size) {
  log_->Info().Msg("Загрузка обновлений...");
  if (offset > 0) {
    auto st = downloadWithOffset(ctx, url, path, offset, size);
    if (st) return st;
    // After a cancel a full download would fail as well, so the first error is returned.
    if (ctx.Done()) return st;
    log_->Warn().Msgf("Ошибка при докачке файла: {}. Переключаемся на полную загрузку", st.error().Text());
  }
  return downloadFromStart(ctx, url, path, size);
}

Status Client::downloadWithOffset(const agent::runtime::Context& ctx, const std::string& url, const std::string& path,
                                  int64_t offset, int64_t size) {
  log_->Debug().Msgf("Загрузка обновлений... `{}` to `{}` с смещением {}", url, path, offset);
  // There is no O_CREAT, as resuming needs an existing file; O_NOFOLLOW makes the open fail on a
  // symbolic link.
  Fd f{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0740)};
  if (f.fd < 0) return Fail(fmt::format("ошибка открытия файла для дозаписи: {}", errnoText("open", path, errno)));
  struct stat st {};
  // A file shorter than the offset would be extended with zeros by the later ftruncate. A size
  // equal to the offset is fine.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < offset) {
    return Fail(fmt::format("ошибка установки смещения: {} короче смещения {}", path, offset));
  }
  return transfer(*baseClient_, ctx, url, {{"Range", fmt::format("bytes={}-", offset)}}, f.fd, path, offset, size);
}

Status Client::downloadFromStart(const agent::runtime::Context& ctx, const std::string& url, const std::string& path,
                                 int64_t size) {
  log_->Debug().Msgf("Загрузка обновлений... `{}` to `{}`", url, path);
  // Not truncated yet: a server that answers with an error leaves a partial file usable.
  Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return Fail(fmt::format("ошибка создания файла: {}", errnoText("open", path, errno)));
  // The mode given to open is cut by the umask and applies to new files alone; fchmod gives 0740
  // to an existing file too.
  if (::fchmod(f.fd, 0740) != 0) return Fail(fmt::format("ошибка при установке прав доступа: {}", errnoText("chmod", path, errno)));
  // No Range header and offset 0: the sink then turns down a 206, which ends as an unexpected
  // status.
  return transfer(*baseClient_, ctx, url, {}, f.fd, path, 0, size);
}

}  // namespace updater::otaclient
