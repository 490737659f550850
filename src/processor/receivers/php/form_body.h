#pragma once
// The body of a post as an HTML form: URL-encoded ("application/x-www-form-urlencoded") or
// multipart ("multipart/form-data"). Only the body counts, never the query of the URL; of a
// field that occurs more than once the first value is taken, and an absent field reads as
// empty text. A body of any other type has no form fields.
//
// Bodies are held in memory up to a limit; a longer one is refused before it is read whole.
// A malformed multipart body yields the fields of the parts completed before the fault.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace kiv::processor {

// 32 MiB: the most of a form body the endpoint holds in memory.
inline constexpr std::size_t kFormBodyLimit = std::size_t{32} << 20;

enum class FormKind { kUrlEncoded, kMultipart, kNone };

// The kind of form that a Content-Type header value announces (media type case-insensitive).
FormKind FormKindOf(std::string_view contentType);

// The first value of field name in a URL-encoded body ("+" and %XX decoded), or nullopt if
// the field is absent. Pairs that cannot be decoded, or that hold a ";", are skipped.
std::optional<std::string> FirstUrlEncodedValue(std::string_view body, std::string_view name);

// Why a body was not read: too long (413).
enum class BodyRefusal { kTooLarge };

// Reads the body of req through reader and returns the first value of field name (empty text
// if there is none). A Content-Length above limit is refused without reading; a body that
// grows past limit while it is read is refused too.
std::expected<std::string, BodyRefusal> ReadFormField(const httplib::Request& req,
                                                      const httplib::ContentReader& reader,
                                                      std::string_view name,
                                                      std::size_t limit = kFormBodyLimit);

// True when the request announces a body longer than limit.
bool AnnouncesLargerBody(const httplib::Request& req, std::size_t limit = kFormBodyLimit);

}  // namespace kiv::processor
