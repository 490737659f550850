#pragma once
// The quick reading of posted server variables: one pass over the text, no document built.
// It takes the usual post, a flat object, and leaves everything else to the full decoder
// (DecodeServerVariables), which gives the same values and the messages for refusals.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::processor {

// One member of an object read by ScanServerVariables, its name and value decoded.
struct ScannedMember {
  enum class Kind { kString, kNumber, kTrue, kFalse, kNull, kNested };
  std::string_view name;
  Kind kind = Kind::kNull;
  std::string_view text;  // kString
  double number = 0;      // kNumber
  // kNested: an array or an object, as the JSON library read it; by pointer, so that this
  // header needs only the library's declarations (const: copies may share it).
  std::shared_ptr<const nlohmann::json> nested;
  std::size_t position = 0;  // in the text: of equal names the later one counts
};

// Server variables read in one pass without building a document: the members sorted by name
// (of equal names the last one kept, as the full decoder does). Names and texts view the
// scanned text, which must outlive the object, or the object's own storage where escapes had
// to be decoded.
struct ScannedServerVariables {
  std::vector<ScannedMember> members;
  std::unique_ptr<char[]> decoded;  // never reallocated: the views stay valid when moved
  const ScannedMember* Find(std::string_view name) const;
};

// The quick reading of the usual post: an object whose members are strings, numbers, true,
// false or null (an array or object as a member's value is read by the JSON library on its
// own, PHP's "argv" for example). It reads
// exactly what DecodeServerVariables reads, to the same values; nullopt for any text that it
// leaves to DecodeServerVariables (malformed text, null, an escape it cannot decode, a number
// out of range...), which then gives the answer and its messages.
std::optional<ScannedServerVariables> ScanServerVariables(std::string_view text);
// The result views the text: a temporary would leave it dangling.
std::optional<ScannedServerVariables> ScanServerVariables(std::string&& text) = delete;

}  // namespace kiv::processor
