#include "data/request.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>

#include "data/request_fields.h"
#include "data/varint.h"

namespace kiv::data {
namespace {

constexpr const char* kErrIntOverflow = "proto: integer overflow";
constexpr const char* kErrUnexpectedEof = "unexpected EOF";
constexpr const char* kErrNegativeLength = "proto: negative length found during unmarshaling";
// Offsets and lengths are signed 64-bit numbers in the reference decoders; beyond this a length
// counts as negative.
constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

base::Error varintError(VarintStatus s) {
  return base::Error(s == VarintStatus::kOverflow ? kErrIntOverflow : kErrUnexpectedEof);
}

// Where a length-delimited body of `length` bytes starting at pos ends. Lengths are taken as
// signed 64-bit numbers, so a huge varint reads as negative rather than wrapping around.
std::expected<std::size_t, base::Error> bodyEnd(std::size_t pos, std::uint64_t length,
                                                std::size_t size) {
  if (length > kMaxOffset || length > kMaxOffset - pos) {
    return std::unexpected(base::Error(kErrNegativeLength));
  }
  if (pos + length > size) return std::unexpected(base::Error(kErrUnexpectedEof));
  return pos + length;
}

// Length of the unknown field (key included) at the start of data[0, size); a start group is
// skipped up to and including the end group at its own nesting level.
std::expected<std::size_t, base::Error> skipField(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  int depth = 0;
  while (pos < size) {
    std::uint64_t key, value;
    if (auto s = readVarint(data, size, pos, key); s != VarintStatus::kOk) {
      return std::unexpected(varintError(s));
    }
    const int wireType = static_cast<int>(key & 7);
    switch (wireType) {
      case 0:
        if (auto s = readVarint(data, size, pos, value); s != VarintStatus::kOk) {
          return std::unexpected(varintError(s));
        }
        break;
      case 1:
        pos += 8;
        break;
      case 2: {
        if (auto s = readVarint(data, size, pos, value); s != VarintStatus::kOk) {
          return std::unexpected(varintError(s));
        }
        // Bounds are checked by the caller or, inside a group, by the loop condition; only a
        // length that reads as negative (or overflows the position) fails here.
        if (value > kMaxOffset || value > kMaxOffset - pos) {
          return std::unexpected(base::Error(kErrNegativeLength));
        }
        pos += value;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // Unmarshal rejects an end group of its own, so here one always closes a group.
        if (depth == 0) return std::unexpected(base::Error("proto: unexpected end of group"));
        --depth;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return std::unexpected(base::Error(fmt::format("proto: illegal wireType {}", wireType)));
    }
    if (depth == 0) return pos;
  }
  return std::unexpected(base::Error(kErrUnexpectedEof));
}

// Bytes past a text's end that copyText may overwrite.
constexpr std::size_t kTextSlack = 16;
constexpr std::size_t kMaxVarintSize = 10;

// Copies s to p and returns the byte after it. Most texts of a record are short (addresses, a
// method, a protocol), and a call to memcpy for a few bytes costs more than the copy: a text of
// up to 16 bytes goes as one 16-byte move, which may write up to kTextSlack bytes past its end.
// Reading 16 bytes at data() stays inside the string's own storage: libstdc++ keeps up to 15
// characters and the terminator in a 16-byte buffer within the object and a longer text in an
// allocation of more than 16 bytes.
[[gnu::always_inline]] inline std::uint8_t* copyText(std::uint8_t* p, const std::string& s) {
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
  static_assert(sizeof(std::string) == 32, "a pointer, a length and the 16-byte buffer");
  if (s.size() <= 16) {
    std::memcpy(p, s.data(), 16);
    return p + s.size();
  }
#endif
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes field I of r at p unless it has its zero value; returns the byte after what it wrote.
template <std::size_t I>
[[gnu::always_inline]] inline std::uint8_t* putField(std::uint8_t* p, const Request& r) {
  constexpr const RequestField& f = kRequestFields[I];
  if constexpr (f.kind == FieldKind::kText) {
    const std::string& s = r.*f.text;
    if (s.empty()) return p;
    std::memcpy(p, f.keyBytes.data(), f.keySize);
    return copyText(putVarint(p + f.keySize, s.size()), s);
  } else if constexpr (f.kind == FieldKind::kUint32) {
    const auto v = r.*f.u32;
    if (v == 0) return p;
    std::memcpy(p, f.keyBytes.data(), f.keySize);
    return putVarint(p + f.keySize, v);
  } else {
    const auto v = r.*f.i64;
    if (v == 0) return p;
    std::memcpy(p, f.keyBytes.data(), f.keySize);
    return putVarint(p + f.keySize, static_cast<std::uint64_t>(v));
  }
}

// Every field in order. The write position is handed from field to field as a value, so it stays
// in a register: a position kept in a variable that the fields' code refers to would be written
// back to memory after every field, as any byte written through it might have changed it.
template <std::size_t... I>
std::uint8_t* putFields(std::uint8_t* p, const Request& r, std::index_sequence<I...>) {
  ((p = putField<I>(p, r)), ...);
  return p;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c > 0x7E) {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::size_t Request::Size() const {
  return sumOverRequestFields([this](auto i) -> std::size_t {
    constexpr const RequestField& f = kRequestFields[i];
    if constexpr (f.kind == FieldKind::kText) {
      const auto len = (this->*f.text).size();
      return len == 0 ? 0 : f.keySize + varintSize(len) + len;
    } else if constexpr (f.kind == FieldKind::kUint32) {
      const auto v = this->*f.u32;
      return v == 0 ? 0 : f.keySize + varintSize(v);
    } else {
      // A negative value is written as its 64-bit two's complement: ten bytes.
      const auto v = static_cast<std::uint64_t>(this->*f.i64);
      return v == 0 ? 0 : f.keySize + varintSize(v);
    }
  });
}

// Beyond the texts: every key and every varint at its longest (ten bytes), and the slack of
// copyText.
constexpr std::size_t kMarshalOverhead = [] {
  std::size_t n = kTextSlack;
  for (const auto& f : kRequestFields) n += f.keySize + kMaxVarintSize;
  return n;
}();

std::size_t Request::MarshalBound() const {
  return kMarshalOverhead + sumOverRequestFields([this](auto i) -> std::size_t {
           constexpr const RequestField& f = kRequestFields[i];
           if constexpr (f.kind == FieldKind::kText) {
             return (this->*f.text).size();
           } else {
             return 0;
           }
         });
}

std::expected<std::vector<std::uint8_t>, base::Error> Request::Marshal() const {
  std::vector<std::uint8_t> out(MarshalBound());
  out.resize(MarshalTo(out.data()));
  return out;
}

std::size_t Request::MarshalTo(std::uint8_t* buf) const {
  return static_cast<std::size_t>(
      putFields(buf, *this, std::make_index_sequence<kRequestFields.size()>{}) - buf);
}

base::Status Request::Unmarshal(std::string_view bytes) {
  return Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Status Request::Unmarshal(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t keyStart = pos;
    std::uint64_t key;
    if (auto s = readVarint(data, size, pos, key); s != VarintStatus::kOk) {
      return std::unexpected(varintError(s));
    }
    // The field number is a 32-bit quantity: bits above it make it wrap, possibly negative.
    const auto number = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 3));
    const int wireType = static_cast<int>(key & 7);
    if (wireType == 4) return base::Fail("proto: Request: wiretype end group for non-group");
    if (number <= 0) {
      return base::Fail(fmt::format("proto: Request: illegal tag {} (wire type {})", number, key));
    }
    const RequestField* f = findRequestField(number);
    if (f == nullptr) {
      const auto skipped = skipField(data + keyStart, size - keyStart);
      if (!skipped) return std::unexpected(skipped.error());
      const auto end = bodyEnd(keyStart, *skipped, size);
      if (!end) return std::unexpected(end.error());
      pos = *end;
      continue;
    }
    if (wireType != f->wireType()) {
      return base::Fail(fmt::format("proto: wrong wireType = {} for field {}", wireType, f->name));
    }
    std::uint64_t value;
    if (auto s = readVarint(data, size, pos, value); s != VarintStatus::kOk) {
      return std::unexpected(varintError(s));
    }
    switch (f->kind) {
      case FieldKind::kText: {
        auto end = bodyEnd(pos, value, size);
        if (!end) return std::unexpected(end.error());
        (this->*f->text).assign(reinterpret_cast<const char*>(data + pos), value);
        pos = *end;
        break;
      }
      case FieldKind::kUint32:
        this->*f->u32 = static_cast<std::uint32_t>(value);
        break;
      case FieldKind::kInt64:
        this->*f->i64 = static_cast<std::int64_t>(value);
        break;
    }
  }
  return {};
}

// Text fields keep their capacity, so a record reused for decoding allocates less.
void Request::Reset() {
  forEachRequestField([this](auto i) {
    constexpr const RequestField& f = kRequestFields[i];
    if constexpr (f.kind == FieldKind::kText) {
      (this->*f.text).clear();
    } else if constexpr (f.kind == FieldKind::kUint32) {
      this->*f.u32 = 0;
    } else {
      this->*f.i64 = 0;
    }
  });
  Position = {};
}

bool Request::operator==(const Request& other) const {
  bool equal = true;
  forEachRequestField([&](auto i) {
    constexpr const RequestField& f = kRequestFields[i];
    if constexpr (f.kind == FieldKind::kText) {
      equal = equal && this->*f.text == other.*f.text;
    } else if constexpr (f.kind == FieldKind::kUint32) {
      equal = equal && this->*f.u32 == other.*f.u32;
    } else {
      equal = equal && this->*f.i64 == other.*f.i64;
    }
  });
  return equal;
}

std::string Request::String() const {
  std::string out;
  for (const auto& f : kRequestFields) {
    switch (f.kind) {
      case FieldKind::kText:
        if (const std::string& s = this->*f.text; !s.empty()) {
          out += f.name;
          out += ':';
          appendQuoted(out, s);
          out += ' ';
        }
        break;
      case FieldKind::kUint32:
        if (const auto v = this->*f.u32) {
          fmt::format_to(std::back_inserter(out), "{}:{} ", f.name, v);
        }
        break;
      case FieldKind::kInt64:
        if (const auto v = this->*f.i64) {
          fmt::format_to(std::back_inserter(out), "{}:{} ", f.name, v);
        }
        break;
    }
  }
  return out;
}

}  // namespace kiv::data
