#pragma once
// Framing of syslog input: where one message ends and the next begins.
//
// A message is detected by its first space at position i: no space or i == 0 gives RFC 3164;
// a decimal number before it gives RFC 6587 octet counting ("LEN MSG"); otherwise text that
// starts with "<" and has a ">" before the space followed by exactly one digit gives RFC 5424,
// and anything else RFC 3164.
//
// Datagrams carry one message each: trailing bytes of 31 or less (line ends, NUL padding) are
// dropped, then an octet-counted datagram yields the counted bytes and any other its first
// line. A TCP stream is split by SyslogStreamFramer, per message either at line ends or by
// octet counting. A frame that with its line end or length prefix exceeds 65,536 bytes is an
// error that ends its connection: nothing after it can be framed reliably.
//
// Pure functions over views, and a framer owned by one connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::processor {

// The largest frame, line end or length prefix included, and the size of a datagram buffer.
inline constexpr std::size_t kMaxSyslogFrame = 65536;

enum class SyslogFraming { kRfc3164, kRfc5424, kOctetCounted };

// The detection rule above, applied to the start of text.
SyslogFraming DetectSyslogFraming(std::string_view text);

// text without its trailing bytes of value 31 or less.
std::string_view TrimSyslogTrailer(std::string_view text);

// The message a datagram carries (a view into it), nullopt when nothing is left after
// trimming. An octet count larger than what follows yields what follows.
std::optional<std::string_view> DatagramMessage(std::string_view datagram);

// Splits the bytes of one stream into frames, each decided on its own: octet counted when it
// starts with a decimal number and a space, else a line ended by "\n". Frames are handed to
// the callback trimmed of trailing control bytes; empty frames are skipped. Bytes of an
// unfinished frame are kept until the next Feed.
class SyslogStreamFramer {
 public:
  enum class Status { kOk, kTooLong };

  // Frames the bytes received so far plus data, calling onFrame(std::string_view) for every
  // complete frame in order. A view points into data or into bytes the framer holds, and stays
  // valid until the next Feed as long as data does: a caller can collect the frames of one read
  // and use them together. kTooLong: a frame over the limit was met; frames before it were
  // delivered and the stream cannot go on.
  template <typename OnFrame>
  Status Feed(std::string_view data, OnFrame&& onFrame) {
    std::size_t fed = 0;  // bytes of data already framed
    if (!pending_.empty()) {
      // A frame begun in an earlier read is finished in a joined copy, which stays untouched
      // until the next Feed; the rest of data is framed where it lies.
      fed = completing(pending_, data);
      joined_.assign(pending_);
      joined_.append(data.substr(0, fed));
      const std::size_t used = split(joined_, onFrame);
      if (used == kTooLongMark) return Status::kTooLong;
      if (used < joined_.size()) {
        // Still unfinished: completing took all of data.
        pending_.assign(std::string_view(joined_).substr(used));
        return Status::kOk;
      }
    }
    const std::string_view rest = data.substr(fed);
    const std::size_t used = split(rest, onFrame);
    if (used == kTooLongMark) return Status::kTooLong;
    pending_.assign(rest.substr(used));
    return Status::kOk;
  }

  // At the end of the stream: the last line if it lacked its line end (trimmed; empty if
  // there is none, or if what is left is an unfinished octet-counted frame).
  std::string_view Remainder() const;

  // Bytes of an unfinished frame held.
  std::size_t Pending() const { return pending_.size(); }

 private:
  enum class Scan { kFrame, kNeedMore, kTooLong };
  static constexpr std::size_t kTooLongMark = static_cast<std::size_t>(-1);

  // One frame at the start of buf: kFrame with the frame and the bytes it used up.
  static Scan scan(std::string_view buf, std::string_view& frame, std::size_t& used);
  // How many bytes of data finish the unfinished frame held, exactly where that can be told
  // (a counted frame, a line); all of data where the framing is still open.
  static std::size_t completing(std::string_view held, std::string_view data);

  template <typename OnFrame>
  static std::size_t split(std::string_view buf, OnFrame& onFrame) {
    std::size_t pos = 0;
    for (;;) {
      std::string_view frame;
      std::size_t used = 0;
      switch (scan(buf.substr(pos), frame, used)) {
        case Scan::kNeedMore:
          return pos;
        case Scan::kTooLong:
          return kTooLongMark;
        case Scan::kFrame:
          pos += used;
          frame = TrimSyslogTrailer(frame);
          if (!frame.empty()) onFrame(frame);
          break;
      }
    }
  }

  std::string pending_;
  std::string joined_;
};

}  // namespace kiv::processor
