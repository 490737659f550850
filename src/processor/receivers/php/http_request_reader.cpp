/*
 * Reads requests step by step from whatever bytes buf_ holds, with state_ recording where the last
 * call stopped. Next looks for a whole head and stops there, so that the owner can choose between
 * ReadBody, which only picks the body's framing, and Take. After ReadBody, further Next calls move
 * body bytes from buf_ into request_ until the state is kDone. Take hands the request over and
 * returns to reading heads, and bytes beyond the request stay in buf_ for the next one. A failure
 * is final: the state stays kDone and Next keeps answering kFailed.
 */
#include "processor/receivers/php/http_request_reader.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/hex.h"

namespace kiv::processor {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// A chunk-size line holds a hex number and perhaps extensions; nothing longer is honest.
constexpr std::size_t kChunkLineLimit = 1024;

// Compared with regard to case: "get" is refused like an unknown method.
constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "METHOD TARGET VERSION", blanks between; false for anything else.
bool parseRequestLine(std::string_view line, HttpRequest& out) {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // The last word has no blank after it; min turns npos into the rest of the line.
    const std::size_t end = std::min(line.find(' '), line.size());
    if (n == parts.size()) return false;
    parts[n++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  if (n != parts.size()) return false;
  if (std::find(kMethods.begin(), kMethods.end(), parts[0]) == kMethods.end()) return false;
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return false;
  out.method = parts[0];
  out.target = parts[1];
  out.path = TargetPath(parts[1]);
  out.version = parts[2];
  return true;
}

bool isChunked(const HttpRequest& r) {
  // The length is checked first because a view has no terminator for strncasecmp to stop at.
  const std::string_view te = r.Header("Transfer-Encoding");
  return te.size() == 7 && strncasecmp(te.data(), "chunked", 7) == 0;
}

}  // namespace

std::string TargetPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: "/a%2Fb" gives "/a/b", while "%zz" and a final "%4"
    // stay as they are. Decoding happens once, so "%2541" becomes "%41" and not "A".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = base::HexValue(path[i + 1]);
      const int lo = base::HexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

HttpRequestReader::Step HttpRequestReader::Next() {
  switch (state_) {
    case State::kHead:
      return readHead();
    // Repeated calls give the same answer and read nothing until ReadBody or Take is called.
    case State::kHeadDone:
      return Step::kHead;
    case State::kDone:
      return failedStatus_ != 0 ? Step::kFailed : Step::kRequest;
    default:
      return readBody();
  }
}

// The bytes held are dropped and their memory released, since nothing after a failure is parsed.
// Views into buf_ are invalid after this call.
HttpRequestReader::Step HttpRequestReader::fail(int status) {
  failedStatus_ = status;
  state_ = State::kDone;
  buf_.clear();
  buf_.shrink_to_fit();
  return Step::kFailed;
}

std::size_t HttpRequestReader::unendedLength(std::size_t from) const {
  // A carriage return at the end may be the start of the line's end: it does not count, so that
  // a line is judged the same whether its CRLF comes in one piece or two.
  std::size_t n = buf_.size() - from;
  if (n > 0 && buf_.back() == '\r') --n;
  return n;
}

HttpRequestReader::Step HttpRequestReader::readHead() {
  // Blank lines between pipelined requests are passed over.
  std::size_t lead = 0;
  while (buf_.compare(lead, 2, kCrlf) == 0) lead += 2;
  if (lead > 0) {
    buf_.erase(0, lead);
    scanned_ = 0;
  }
  // The blank line may have arrived in pieces, so the search steps back three bytes: with 100
  // bytes scanned and "\r\n\r" at their end, it resumes at 97.
  const std::size_t end = buf_.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  const std::size_t lineEnd = buf_.find(kCrlf);
  // Judged before the head is complete, so an endless request line gets its 414 without filling
  // the head limit first.
  if (lineEnd == std::string::npos ? unendedLength(0) > limits_.requestLine
                                   : lineEnd > limits_.requestLine) {
    return fail(414);
  }
  if (end == std::string::npos) {
    scanned_ = buf_.size();
    return buf_.size() > limits_.head ? fail(400) : Step::kMore;
  }
  // The limit counts the closing blank line. A head that ends beyond it fails here or above,
  // however its bytes were split.
  if (end + 4 > limits_.head) return fail(400);

  request_ = HttpRequest{};
  request_.started = std::chrono::steady_clock::now();
  // Keeps the CRLF of the last line, so the find in the loop below succeeds for every header line.
  // Without headers the view ends at lineEnd + 2 and the loop does not run.
  const std::string_view head(buf_.data(), end + 2);
  if (!parseRequestLine(head.substr(0, lineEnd), request_)) return fail(400);
  for (std::size_t pos = lineEnd + 2; pos < head.size();) {
    const std::size_t next = head.find(kCrlf, pos);
    const std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    const std::size_t colon = line.find(':');
    if (line.size() > limits_.headerLine || colon == std::string_view::npos) return fail(400);
    request_.headers.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  }
  // Only now, because head and line are views into buf_; the request holds its own copies.
  buf_.erase(0, end + 4);
  scanned_ = 0;
  state_ = State::kHeadDone;
  return Step::kHead;
}

void HttpRequestReader::ReadBody() {
  if (state_ != State::kHeadDone) return;
  request_.bodyRead = true;
  // Chunked framing takes precedence: a Content-Length beside it is not looked at.
  if (isChunked(request_)) {
    state_ = State::kChunkSize;
    return;
  }
  // With nothing remaining, the next readBody finishes at once, which is how a request without a
  // length gets its empty body.
  state_ = State::kLength;
  remaining_ = 0;
  if (!request_.HasHeader("Content-Length")) return;
  const std::string_view text = request_.Header("Content-Length");
  unsigned long long length = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // A number too large for 64 bits is a body too large as well, so it gets 413; an empty value or
  // "12x" gets 400.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > limits_.body)) {
    fail(413);
  } else if (ec != std::errc() || p != text.data() + text.size()) {
    fail(400);
  } else {
    remaining_ = static_cast<std::size_t>(length);
    // Room for a usual post up front; a longer body grows as it arrives, so that announcing a
    // length costs nothing.
    request_.body.reserve(std::min<std::size_t>(remaining_, 64 << 10));
  }
}

// Sets up the next chunk from its size line: "1a;x=y" leaves "1a", so 26 bytes follow. Size 0
// marks the last chunk and leads to the trailer. On false, fail has already set the status.
bool HttpRequestReader::readChunkSize(std::string_view line) {
  line = trimBlanks(line.substr(0, line.find(';')));
  unsigned long long size = 0;
  const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc() || p != line.data() + line.size()) {
    fail(400);
    return false;
  }
  // Written as a subtraction so that a huge size cannot overflow a sum. It does not wrap, since
  // each earlier chunk passed this check and the body is within the limit.
  if (size > limits_.body - request_.body.size()) {
    fail(413);
    return false;
  }
  remaining_ = static_cast<std::size_t>(size);
  state_ = remaining_ == 0 ? State::kTrailer : State::kChunkData;
  return true;
}

HttpRequestReader::Step HttpRequestReader::readBody() {
  // Counts the bytes consumed; they are erased together at the end, not once per chunk.
  std::size_t pos = 0;
  for (;;) {
    if (state_ == State::kLength || state_ == State::kChunkData) {
      const std::size_t n = std::min(remaining_, buf_.size() - pos);
      request_.body.append(buf_, pos, n);
      pos += n;
      remaining_ -= n;
      if (remaining_ > 0) break;
      if (state_ == State::kLength) {
        state_ = State::kDone;
        break;
      }
      state_ = State::kChunkEnd;
      continue;
    }
    if (state_ == State::kChunkEnd) {
      // The line end right after the chunk's data.
      const std::string_view end = std::string_view(buf_).substr(pos, 2);
      // An empty end or a lone CR is a prefix of CRLF and waits for more bytes; any other byte
      // fails at once.
      if (!kCrlf.starts_with(end)) return fail(400);
      if (end.size() < 2) break;
      pos += 2;
      state_ = State::kChunkSize;
      continue;
    }
    // The chunked framing is made of lines.
    const std::size_t eol = buf_.find(kCrlf, pos);
    // Trailer lines are bounded like header lines, but their content is dropped.
    const std::size_t limit = state_ == State::kTrailer ? limits_.headerLine : kChunkLineLimit;
    if (eol == std::string::npos) {
      if (unendedLength(pos) > limit) return fail(400);
      break;
    }
    const std::string_view line(buf_.data() + pos, eol - pos);
    pos = eol + 2;
    if (line.size() > limit) return fail(400);
    if (state_ == State::kChunkSize) {
      if (!readChunkSize(line)) return Step::kFailed;
    } else if (line.empty()) {  // the end of the trailer
      state_ = State::kDone;
      break;
    }
  }
  buf_.erase(0, pos);
  return state_ == State::kDone ? Step::kRequest : Step::kMore;
}

HttpRequest HttpRequestReader::Take() {
  HttpRequest out = std::move(request_);
  request_ = HttpRequest{};
  // After a failure the state stays kDone, so no further head is read. When only the head was
  // read, body bytes may still come next in buf_ and would be parsed as a head, hence the close
  // after such an answer.
  if (failedStatus_ == 0) state_ = State::kHead;
  remaining_ = 0;
  return out;
}

}  // namespace kiv::processor
