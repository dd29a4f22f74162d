// Resolving an output name to its folder on POSIX systems, one component at
// a time, with the protected-links rule applied to every link on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/file_system_posix.h"

namespace {

// As many links as Linux follows in one path.
constexpr int MAX_LINKS = 40;

// A descriptor that only names a folder: enough to look names up in it.
#if defined(O_PATH)
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int FOLDER_FLAGS = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Appends the components of `path` to `pending` in reverse order, so that
// the last one appended is the first to resolve. "" and "." change nothing.
void push_components(const std::string& path, std::vector<std::string>& pending) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const std::string component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") pending.push_back(component);
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// The text of the link `name` in `folder`.
fs_status read_link(int folder, const std::string& name, std::string& text) {
  ssize_t length = 0;
  do {
    text.assign(text.empty() ? 256 : 2 * text.size(), '\0');
    while (interrupted(length = readlinkat(folder, name.c_str(), &text[0], text.size()))) continue;
  } while (length >= 0 && static_cast<size_t>(length) == text.size());
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return length == 0 ? fs_status{fs_outcome::absent, ENOENT} : posix_answer(length);
}

// Replaces the folder descriptor `folder` by the folder `name` in `from`
// (a descriptor, or AT_FDCWD), not following a link.
fs_status move_to(int& folder, int from, const char* name) {
  int next;
  while (interrupted(next = openat(from, name, FOLDER_FLAGS | O_NOFOLLOW))) continue;
  if (next >= 0 && folder >= 0) close(folder);
  if (next >= 0) folder = next;
  return posix_answer(next);
}

// One component of a name resolved in `folder`: a link's text pushed onto
// `pending` (with `folder` moved to "/" for an absolute one), a folder
// entered, or the last component left as the file's name in `leaf`. Linux
// would not follow a link for writing in a sticky, world-writable folder
// where neither this user nor the folder's owner owns it: nor does this.
fs_status resolve(int& folder, std::vector<std::string>& pending, int& links, std::string& leaf) {
  const std::string component = pending.back();
  pending.pop_back();
  struct stat entry;
  struct stat where;
  int result;
  while (interrupted(result = fstatat(folder, component.c_str(), &entry, AT_SYMLINK_NOFOLLOW)))
    continue;
  if (result == 0 && S_ISLNK(entry.st_mode)) {
    while (interrupted(result = fstat(folder, &where))) continue;
  }
  fs_status s = posix_answer(result);
  if (s.outcome == fs_outcome::absent && pending.empty()) s = fs_status{};  // a file to make
  if (!done(s)) return s;
  if (result != 0 || (!S_ISLNK(entry.st_mode) && pending.empty())) {
    leaf = component;
    return s;
  }
  if (!S_ISLNK(entry.st_mode)) {
    return S_ISDIR(entry.st_mode) ? move_to(folder, folder, component.c_str())
                                  : fs_status{fs_outcome::failed, ENOTDIR};
  }
  const bool shared_sticky = (where.st_mode & S_ISVTX) && (where.st_mode & S_IWOTH);
  if (shared_sticky && entry.st_uid != geteuid() && entry.st_uid != where.st_uid) {
    return {fs_outcome::refused, EACCES, "a link someone else put in a folder others may write"};
  }
  std::string text;
  s = ++links > MAX_LINKS ? fs_status{fs_outcome::failed, ELOOP}
                          : read_link(folder, component, text);
  if (done(s) && text[0] == '/') s = move_to(folder, AT_FDCWD, "/");
  if (done(s)) push_components(text, pending);
  return s;
}

}  // namespace

fs_status open_folder(const std::string& name, fs_folder& out, std::string& leaf) {
  std::vector<std::string> pending;  // what is left to resolve, the next last
  push_components(name, pending);
  int folder = -1;
  fs_status s = move_to(folder, AT_FDCWD, name[0] == '/' ? "/" : ".");
  int links = 0;
  leaf.clear();
  while (done(s) && leaf.empty() && !pending.empty()) s = resolve(folder, pending, links, leaf);
  if (done(s) && leaf.empty()) s = {fs_outcome::refused, EISDIR};  // "", ".", "/", a link to "/"
  if (done(s)) out.handle = folder;
  if (!done(s) && folder >= 0) close(folder);
  return s;
}
