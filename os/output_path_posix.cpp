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

// Whether Linux would follow the link described by `link`, found in the
// folder `folder`, for writing: not when the folder is sticky and
// world-writable and the link belongs to neither this user nor the folder's
// owner.
fs_status may_follow(int folder, const struct stat& link) {
  struct stat where;
  int result;
  while (interrupted(result = fstat(folder, &where))) continue;
  if (result != 0) return posix_answer(-1);
  const bool shared_sticky = (where.st_mode & S_ISVTX) && (where.st_mode & S_IWOTH);
  const bool followed = !shared_sticky || link.st_uid == geteuid() || link.st_uid == where.st_uid;
  return followed ? fs_status{}
                  : fs_status{fs_outcome::refused, EACCES,
                              "a link someone else put in a folder others may write"};
}

// The text of the link `name` in `folder`.
fs_status read_link(int folder, const std::string& name, std::string& text) {
  text.assign(256, '\0');
  for (;;) {
    ssize_t length;
    while (interrupted(length = readlinkat(folder, name.c_str(), &text[0], text.size()))) continue;
    if (length < 0) return posix_answer(-1);
    if (length == 0) return {fs_outcome::absent, ENOENT};
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      return fs_status{};
    }
    text.resize(text.size() * 2);
  }
}

// Replaces the folder descriptor `folder` by the folder `name` in `from`
// (a descriptor, or AT_FDCWD), not following a link.
fs_status move_to(int& folder, int from, const char* name) {
  int next;
  while (interrupted(next = openat(from, name, FOLDER_FLAGS | O_NOFOLLOW))) continue;
  if (next < 0) return posix_answer(-1);
  if (folder >= 0) close(folder);
  folder = next;
  return fs_status{};
}

// One component of a name resolved in `folder`: a link's text pushed onto
// `pending` (with `folder` moved to "/" for an absolute one), a folder
// entered, or the last component left as the file's name in `leaf`.
fs_status resolve(int& folder, std::vector<std::string>& pending, int& links, std::string& leaf) {
  const std::string component = pending.back();
  pending.pop_back();
  struct stat entry;
  int result;
  while (interrupted(result = fstatat(folder, component.c_str(), &entry, AT_SYMLINK_NOFOLLOW)))
    continue;
  fs_status s = posix_answer(result);
  if (s.outcome == fs_outcome::absent && pending.empty()) s = fs_status{};  // a file to make
  if (s.outcome != fs_outcome::done) return s;
  if (result == 0 && S_ISLNK(entry.st_mode)) {
    std::string text;
    s = ++links > MAX_LINKS ? fs_status{fs_outcome::failed, ELOOP} : may_follow(folder, entry);
    if (s.outcome == fs_outcome::done) s = read_link(folder, component, text);
    if (s.outcome == fs_outcome::done && text[0] == '/') s = move_to(folder, AT_FDCWD, "/");
    if (s.outcome == fs_outcome::done) push_components(text, pending);
    return s;
  }
  if (pending.empty()) {
    leaf = component;
    return s;
  }
  if (!S_ISDIR(entry.st_mode)) return {fs_outcome::failed, ENOTDIR};
  return move_to(folder, folder, component.c_str());
}

}  // namespace

fs_status open_folder(const std::string& name, fs_folder& out, std::string& leaf) {
  std::vector<std::string> pending;  // what is left to resolve, the next last
  push_components(name, pending);
  if (pending.empty()) return {fs_outcome::refused, EISDIR};  // "", ".", "/"
  int folder = -1;
  fs_status s = move_to(folder, AT_FDCWD, name[0] == '/' ? "/" : ".");
  int links = 0;
  leaf.clear();
  while (s.outcome == fs_outcome::done && leaf.empty() && !pending.empty()) {
    s = resolve(folder, pending, links, leaf);
  }
  if (s.outcome == fs_outcome::done && leaf.empty())
    s = {fs_outcome::refused, EISDIR};  // a link to "/"
  if (s.outcome == fs_outcome::done) {
    out.handle = folder;
  } else if (folder >= 0) {
    close(folder);
  }
  return s;
}
