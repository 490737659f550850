#pragma once
// Builds AJP13 packets for tests, field by field, in the byte layout a web server sends.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kiv::ajp13::testing {

class PacketBuilder {
 public:
  PacketBuilder& Byte(std::uint8_t b) {
    data_.push_back(b);
    return *this;
  }
  PacketBuilder& U16(std::uint16_t v) {
    data_.push_back(static_cast<std::uint8_t>(v >> 8));
    data_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    return *this;
  }
  // Length, text and the terminating zero byte.
  PacketBuilder& Str(std::string_view s) {
    U16(static_cast<std::uint16_t>(s.size()));
    data_.insert(data_.end(), s.begin(), s.end());
    return Byte(0);
  }
  PacketBuilder& Fill(std::uint8_t b, std::size_t n) {
    data_.insert(data_.end(), n, b);
    return *this;
  }
  PacketBuilder& Null() { return U16(0xFFFF); }
  PacketBuilder& Bytes(std::initializer_list<std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes);
    return *this;
  }
  PacketBuilder& Coded(std::uint16_t code, std::string_view value) { return U16(code).Str(value); }
  PacketBuilder& Named(std::string_view name, std::string_view value) {
    return Str(name).Str(value);
  }

  // The start of a forward request: prefix code, method and the five texts.
  PacketBuilder& Forward(std::uint8_t method, std::string_view version, std::string_view uri,
                         std::string_view remote_addr, std::string_view remote_host,
                         std::string_view server) {
    return Byte(2).Byte(method).Str(version).Str(uri).Str(remote_addr).Str(remote_host).Str(server);
  }
  // Port, SSL flag and header count.
  PacketBuilder& Tail(std::uint16_t port, std::uint8_t ssl, std::uint16_t headers) {
    return U16(port).Byte(ssl).U16(headers);
  }

  const std::vector<std::uint8_t>& Data() const { return data_; }
  // Magic, the data length declared as the data's size, then the data.
  std::vector<std::uint8_t> Packet() const {
    return PacketWithLength(static_cast<std::uint16_t>(data_.size()));
  }
  // The same with any declared length, for packets that lie about their size.
  std::vector<std::uint8_t> PacketWithLength(std::uint16_t length) const {
    std::vector<std::uint8_t> out(4 + data_.size());
    out[0] = 0x12;
    out[1] = 0x34;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(data_.begin(), data_.end(), out.begin() + 4);
    return out;
  }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace kiv::ajp13::testing
