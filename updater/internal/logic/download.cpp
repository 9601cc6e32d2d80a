/*
 * Derives a file name from a download link and makes sure that file lies complete in the cache
 * directory. checkDownloadUpdate runs the same check before and after the transfer: first to skip
 * the download or find a resume offset, then to confirm the result by size and MD5. The check also
 * cleans up, deleting files that can be neither used nor continued, so calling it changes the
 * disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "updater/internal/logic/logic.h"
#include "updater/pkg/helpers/paths.h"

namespace updater::logic {

namespace fs = std::filesystem;
using agent::runtime::Error;
using agent::runtime::Fail;

namespace {

constexpr int64_t kResumeBack = 1048576;  // the last mebibyte is fetched again

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign stays as it is, and the result may hold any byte, including a slash or NUL, so
// callers must check it after decoding.
agent::runtime::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i)));
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// The name is the part after the last slash, cut before any query or fragment and then decoded:
// /pool/tool%2D1.deb?x=1 gives tool-1.deb when pkgFormat is deb.
agent::runtime::Result<std::string> DownloadFileName(const std::string& link, const std::string& pkgFormat) {
  std::string_view path = link;
  if (size_t h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const size_t last = path.rfind('/');
  auto name = percentDecode(last == std::string_view::npos ? path : path.substr(last + 1));
  if (!name) return Fail(name.error());
  const std::string ext = "." + pkgFormat;
  // Checked on the decoded text, because ..%2Fx.deb only shows its slash then and could otherwise
  // leave the cache directory. The length test comes before compare so that the subtraction cannot
  // wrap.
  const bool bad = name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
                   name->find('\0') != std::string::npos || name->size() <= ext.size() ||
                   name->compare(name->size() - ext.size(), ext.size(), ext) != 0;
  if (bad) return Fail(fmt::format("недопустимое имя файла обновления \"{}\" в адресе {}", *name, link));
  return *name;
}

CacheCheck isValidUpdate(const std::string& path, int64_t size, const std::string& md5,
                         const agent::logger::LoggerPtr& log) {
  const std::string name = fs::path(path).filename().string();
  struct stat st {};
  // lstat judges the link itself, where stat would follow it and accept the target.
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (!found || !S_ISREG(st.st_mode)) {
    if (found) ::unlink(path.c_str());  // a link or other non-file is never ours to use
    log->Debug().Msgf("Файл {} не найден, загрузка с начала", name);
    return {false, 0};
  }
  const int64_t have = static_cast<int64_t>(st.st_size);
  if (have == size) {
    auto hash = common::calculateHash(path);
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // A hash that cannot be computed counts as a mismatch; the expected value is lower-cased to
    // match calculateHash's form.
    if (hash && *hash == lower(md5)) {
      log->Debug().Msgf("Файл {} корректен", name);
      return {true, 0};
    }
    log->Debug().Msgf("Файл {} неверный MD5, загрузка с начала", name);
    ::unlink(path.c_str());
    return {false, 0};
  }
  if (have > size) {
    log->Debug().Msgf("Файл {} больше ожидаемого размера, загрузка с начала", name);
    ::unlink(path.c_str());
    return {false, 0};
  }
  // With 5242880 bytes present the transfer resumes at 4194304; at exactly 1048576 there is
  // nothing left to keep, so the file is dropped.
  if (have > kResumeBack) {
    log->Debug().Msgf("Файл {} частично загружен, продолжаем с {} байт", name, have - kResumeBack);
    return {false, have - kResumeBack};
  }
  log->Debug().Msgf("Файл {} обновления слишком мал, начинаем загрузку с начала", name);
  ::unlink(path.c_str());
  return {false, 0};
}

agent::runtime::Status UpdaterLogic::checkDownloadUpdate(const common::UpdateInstance& inst, Update& upd) {
  auto name = DownloadFileName(inst.Meta.URL, pkgFormat_);
  upd.Version = inst.VersionName;
  if (!name) {
    upd.FileName.clear();
    log_->Error().Msgf("Ошибка при парсинге URL: {}", name.error().Text());
    return Fail(name.error());
  }
  upd.FileName = *name;
  if (auto st = helpers::CheckOrCreateDir(cacheDir_, 0755); !st) {
    log_->Error().Msgf("Ошибка создания каталога для обновлений {}", st.error().Text());
    return st;
  }
  const std::string path = (fs::path(cacheDir_) / *name).string();
  auto check = isValidUpdate(path, inst.Meta.Size, inst.Meta.Md5, log_);
  if (!check.Valid) {
    auto ota = opts_.ConnectOta(cnf_->GetSettings(), otaToken_, log_);
    auto got = ota->GetFile(ctx_, inst.Meta.URL, path, check.Offset, inst.Meta.Size);
    if (!got) {
      log_->Warn().Msgf("Ошибка загрузки файла обновления: {}", got.error().Text());
      return got;
    }
    log_->Info().Msg("Получение обновления выполнено...");
    // This second pass also deletes a full-size file with a wrong MD5, while a short one above a
    // mebibyte stays for a later resume.
    if (!isValidUpdate(path, inst.Meta.Size, inst.Meta.Md5, log_).Valid) {
      Error e("загруженный файл не прошёл финальную проверку целостности");
      // The caller goes on with the next package: this is the one place that tells why.
      log_->Error().Msgf("{}: {}", e.Text(), *name);
      return Fail(e);
    }
  }
  // Reached only with a file that passed the check, either already cached or just fetched.
  upd.Flag = true;
  return agent::runtime::Ok();
}

}  // namespace updater::logic
