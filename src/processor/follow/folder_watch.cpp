/*
 * Turns inotify events on folders into the names that callers know the files by. Add records a
 * watch in two maps, one by prefix and one by watch descriptor, and Drain uses the second to
 * rebuild a name from the event's descriptor and entry. When a folder goes away Drain takes it out
 * of both maps, so that a later Add sets up a new watch.
 */
#include "processor/follow/folder_watch.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace kiv::processor {

std::expected<FolderWatch, base::Error> FolderWatch::Make() {
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return base::Fail(fmt::format("inotify_init1: {}", base::ErrnoText(errno)));
  return FolderWatch(std::move(inotify));
}

bool FolderWatch::Add(const std::string& prefix) {
  if (watched_.contains(prefix)) return true;
  // "logs/" is watched as "logs", but "/" stays whole, since cutting its slash would leave an
  // empty path.
  const std::string folder = prefix.empty()       ? std::string(".")
                             : prefix.size() == 1 ? prefix
                                                  : prefix.substr(0, prefix.size() - 1);
  const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                     IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return false;
  watched_[prefix] = wd;
  // inotify returns the same descriptor for a folder it already watches, so "logs/" and "./logs/"
  // end up in one list.
  prefixes_[wd].push_back(prefix);
  return true;
}

void FolderWatch::Drain(const Handler& handle) {
  alignas(inotify_event) char buf[64 * 1024];
  std::string name;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Tested before the lookup, because an overflow event carries wd -1, which belongs to no
      // folder.
      if (ev->mask & IN_Q_OVERFLOW) {
        handle(Event::kOverflow, {});
        continue;
      }
      const auto it = prefixes_.find(ev->wd);
      // Events may still be queued for a watch already forgotten, such as the IN_IGNORED that
      // follows inotify_rm_watch.
      if (it == prefixes_.end()) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        for (const auto& prefix : it->second) watched_.erase(prefix);
        // The kernel drops the watch by itself after a removal; after a move it stays.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_.get(), ev->wd);
        prefixes_.erase(it);
        handle(Event::kFolderGone, {});
        continue;
      }
      if (ev->len == 0) continue;
      const Event what = (ev->mask & IN_MODIFY) ? Event::kWritten : Event::kNameChanged;
      for (const auto& prefix : it->second) {
        name.assign(prefix).append(ev->name);
        handle(what, name);
      }
    }
  }
}

}  // namespace kiv::processor
