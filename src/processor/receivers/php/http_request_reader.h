#pragma once
// HttpRequestReader: turns the bytes of one connection, in whatever pieces they arrive, into
// HTTP/1.x requests, one after the other (pipelined requests included). It never waits and never
// holds more than its limits: a request line beyond 8 KiB is refused with 414, a header line
// beyond 8 KiB or a head beyond 64 KiB with 400, a body beyond the body limit with 413, and
// anything that is no HTTP/1.0 or HTTP/1.1 request with 400. Bodies come with a Content-Length
// or chunked; a request with neither has none. Owned by one connection; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "processor/receivers/php/form_body.h"
#include "processor/receivers/php/http_request.h"

namespace kiv::processor {

struct HttpReadLimits {
  std::size_t requestLine = 8192;
  std::size_t headerLine = 8192;
  std::size_t head = 64 << 10;
  std::size_t body = kFormBodyLimit;
};

class HttpRequestReader {
 public:
  enum class Step {
    kMore,     // more bytes are needed
    kHead,     // the head is complete: ReadBody, or Take to answer from the head alone
    kRequest,  // head and body are complete: Take
    kFailed,   // no request can be read any more: answer FailedStatus and close
  };

  explicit HttpRequestReader(HttpReadLimits limits = {}) : limits_(limits) {}

  // Adds bytes received from the connection.
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // Reads as far as the bytes held allow.
  Step Next();
  // After kHead: the head read, to decide whether to read the body.
  const HttpRequest& Head() const { return request_; }
  // After kHead: the body is read too; Next then goes on until kRequest.
  void ReadBody();
  // After kHead or kRequest: hands over the request and starts on the next one.
  HttpRequest Take();

  int FailedStatus() const { return failedStatus_; }
  // Bytes received and not yet taken into a request (a head being read, or what follows it).
  std::size_t Held() const { return buf_.size(); }

 private:
  enum class State {
    kHead,
    kHeadDone,
    kLength,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailer,
    kDone
  };

  Step readHead();
  // The length of the line that starts at from and has no CRLF yet, a last CR not counted.
  std::size_t unendedLength(std::size_t from) const;
  Step readBody();
  Step fail(int status);
  bool readChunkSize(std::string_view line);

  HttpReadLimits limits_;
  std::string buf_;          // received bytes not yet consumed
  std::size_t scanned_ = 0;  // where the search for the end of the head goes on
  State state_ = State::kHead;
  std::size_t remaining_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
  int failedStatus_ = 0;
  HttpRequest request_;
};

// The path of a request target: what precedes "?", with valid %XX escapes decoded.
std::string TargetPath(std::string_view target);

}  // namespace kiv::processor
