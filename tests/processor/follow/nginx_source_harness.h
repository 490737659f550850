#pragma once
// Test harness for the log sources: a ChannelsDrain that also appends lines to a followed
// file until the source shows it reads them.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "channels_drain.h"
#include "processor/channels.h"

namespace kiv::processor {

class SourceHarness : public kiv::testing::ChannelsDrain {
 public:
  explicit SourceHarness(Channels& channels) : ChannelsDrain(channels) {}

  // Probes the followed file (ProbeUntilFollowed below) with the source's errors as the
  // sign, then forgets everything received so far.
  bool WaitUntilFollowed(const std::string& path) {
    const bool followed = ProbeUntilFollowed(path, [&](const std::string& probe) {
      return WaitForError("'" + probe + "'", std::chrono::milliseconds(300));
    });
    Clear();
    return followed;
  }

  // Appends numbered probe lines ("probe-1", ...), which a source rejects with an error that
  // quotes them, until seen(probe) reports the latest one: the source then follows the file,
  // and every earlier probe was either lost (written before following began) or reported.
  static bool ProbeUntilFollowed(const std::string& path,
                                 const std::function<bool(const std::string&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::string probe = "probe-" + std::to_string(n);
      Append(path, probe + "\n");
      if (seen(probe)) return true;
    }
    return false;
  }

  static void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
  }
};

}  // namespace kiv::processor
