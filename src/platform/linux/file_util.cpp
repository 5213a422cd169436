/*
 * Creates folder chains and reads files whole under a size limit. A read that does not end in Ok
 * leaves the output text empty, so callers never see partial content.
 */
#include "platform/linux/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace plat::detail {

bool MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || dir[0] != '/') return false;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = dir.find('/', pos);
    // "/a/b" tries "/a", then "/a/b"; at the last part slash is npos and substr takes the whole
    // path.
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // EEXIST is also reported for a plain file, so the final path must prove to be a folder.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReadStatus ReadWholeFile(const std::string& path, std::size_t maxBytes, std::string* text) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::Missing : ReadStatus::Failed;
  ReadStatus status = ReadStatus::Ok;
  std::vector<char> buf(8192);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = ReadStatus::Failed;
      break;
    }
    if (n == 0) break;
    // Checked before appending: exactly maxBytes still passes, one byte more is TooLarge.
    if (text->size() + static_cast<std::size_t>(n) > maxBytes) {
      status = ReadStatus::TooLarge;
      break;
    }
    text->append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (status != ReadStatus::Ok) text->clear();
  return status;
}

}  // namespace plat::detail
