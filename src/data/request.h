#pragma once
// Request: the one record that every source fills and the publisher sends, one NATS message
// per record. Its protobuf encoding (message data.Request of proto/request.proto, proto3) is
// the contract with the consumers of the subject, so the codec is written out by hand here.
// A record is created by a source, moved through ReqChan whole and owned by the publisher.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::data {

// Where a record of a followed file came from: the file (a number that stands for its identity,
// 0 for a record of no followed file) and the offset just past the record's line. It travels
// with the record so that the publisher can say how far each file has been published.
struct FilePosition {
  std::uint64_t file = 0;
  std::uint64_t offset = 0;

  bool operator==(const FilePosition&) const = default;
};

struct Request {
  std::string Url;             // 100
  std::string Reverse;         // 200
  std::string IpSrc;           // 300
  std::string IpDst;           // 400
  std::uint32_t PortSrc = 0;   // 500
  std::uint32_t PortDst = 0;   // 600
  std::uint32_t TcpSeq = 0;    // 700
  std::int64_t CreatedAt = 0;  // 800, nanoseconds since the Unix epoch
  std::string XForwardedFor;   // 900
  std::string XRealIP;         // 1000
  std::string Method;          // 1100
  std::string Origin;          // 1200
  std::string Referer;         // 1300
  std::string UserAgent;       // 1400
  std::string Source;          // 1500
  std::string Host;            // 1600
  std::string Protocol;        // 1700
  std::string Connection;      // 1800
  std::string XRequestedWith;  // 1900
  std::string AcceptEncoding;  // 2000
  std::string AcceptLanguage;  // 2100
  std::string Accept;          // 2200
  std::string Cookie;          // 2300
  std::string Via;             // 2400
  // Not part of the encoded record, nor of its value (operator==).
  FilePosition Position;

  // Number of bytes Marshal produces.
  std::size_t Size() const;
  // The room MarshalTo needs: at least Size() and the few bytes it may scribble past the end
  // of the encoding. Cheaper than Size(): it only adds up the texts' lengths.
  std::size_t MarshalBound() const;
  // A new buffer of exactly Size() bytes holding the encoding; the error is always empty.
  std::expected<std::vector<std::uint8_t>, base::Error> Marshal() const;
  // Writes the encoding at the start of buf, which must hold at least MarshalBound() bytes
  // (the caller's obligation); returns the number of bytes of the encoding. The bytes of buf
  // after those may have been overwritten.
  std::size_t MarshalTo(std::uint8_t* buf) const;
  // Decodes into this record without clearing it first; stops at the first problem, keeping
  // the fields decoded before it.
  base::Status Unmarshal(std::span<const std::uint8_t> bytes);
  base::Status Unmarshal(std::string_view bytes);
  // Every field to its zero value.
  void Reset();
  // Compact text form: `Name:value ` per non-zero field in field order.
  std::string String() const;

  // Whether the encoded fields are equal; Position is not compared.
  bool operator==(const Request& other) const;
};

}  // namespace kiv::data
