// Files that several processes change (the settings file, the registry store's
// key files): one lock and one way of replacing them.
//
// - Every read-modify-write holds FileUpdateLock: flock(LOCK_EX) on the sibling
//   file "<target>.lock", created when missing. Readers take no lock: a file is
//   only ever replaced whole, so they see the old content or the new.
// - ReplaceFileContent writes the new content to a temporary file in the
//   target's folder, fsyncs it, renames it over the target and fsyncs the
//   folder. A symbolic link is written through to its target (the link stays
//   a link); a target that is not writable is not replaced, as the Windows
//   write fails on a read-only file.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// How long FileUpdateLock waits for another writer by default.
constexpr std::uint32_t kFileUpdateWaitMs = 10'000;
// Mode of a file created by this service (before the umask); an existing file
// keeps its own.
constexpr unsigned kSharedFileMode = 0666;

// The file a path stands for: symbolic links are followed, a dangling one to
// the file it names (which a write then creates). Empty when the links loop or
// cannot be read.
std::string ResolveFileLinks(const std::string& path);

// The exclusive update lock of one file, held for the object's life.
class FileUpdateLock {
 public:
  // Resolves the path's links, then takes the lock on "<target>.lock" (mode
  // `lockMode` when it is created), waiting at most timeoutMs. The folder must
  // exist: it is never created here.
  explicit FileUpdateLock(const std::string& path, unsigned lockMode = kSharedFileMode,
                          std::uint32_t timeoutMs = kFileUpdateWaitMs);
  ~FileUpdateLock();
  FileUpdateLock(const FileUpdateLock&) = delete;
  FileUpdateLock& operator=(const FileUpdateLock&) = delete;

  bool IsHeld() const { return m_fd >= 0; }
  // 0, or the negative errno-style code of the failure (-ETIMEDOUT when
  // another writer kept the lock for the whole wait).
  int Error() const { return m_error; }
  // The resolved file that the lock guards; read and replace this one.
  const std::string& Target() const { return m_target; }

 private:
  std::string m_target;
  int m_fd = -1;
  int m_error = 0;
};

// Replaces the content of the file `path` (links followed) whole. A new file
// gets newFileMode less the umask. Returns 0, or a negative errno-style code:
// -EACCES for a target that is not writable, -ENOENT for a missing folder.
int ReplaceFileContent(const std::string& path, const std::string& text, unsigned newFileMode = kSharedFileMode);

}  // namespace plat
