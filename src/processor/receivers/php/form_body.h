#pragma once
// The body of a post as an HTML form: URL-encoded ("application/x-www-form-urlencoded") or
// multipart ("multipart/form-data"). Only the body counts, never the query of the URL; of a
// field that occurs more than once the first value is taken, and an absent field reads as
// empty text. A body of any other type has no form fields.
//
// Bodies are held in memory up to a limit; the server refuses a longer one before it is read
// whole. A malformed multipart body yields the fields of the parts completed before the fault.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "processor/receivers/php/http_request.h"

namespace kiv::processor {

// 32 MiB: the most of a form body the endpoint holds in memory.
inline constexpr std::size_t kFormBodyLimit = std::size_t{32} << 20;

enum class FormKind { kUrlEncoded, kMultipart, kNone };

// The kind of form that a Content-Type header value announces (media type case-insensitive).
FormKind FormKindOf(std::string_view contentType);

// The first value of field name in a URL-encoded body ("+" and %XX decoded), or nullopt if
// the field is absent. Pairs that cannot be decoded, or that hold a ";", are skipped.
std::optional<std::string> FirstUrlEncodedValue(std::string_view body, std::string_view name);

// The first value of field name in a multipart body whose parts are separated by boundary, or
// nullopt if the field is absent. A part counts once the delimiter after it has arrived; file
// parts (with a filename) are no form values.
std::optional<std::string> FirstMultipartValue(std::string_view body, std::string_view boundary,
                                               std::string_view name);

// The first value of field name in the body of req (empty text if there is none), read as the
// form that its Content-Type announces. The body is used up: a URL-encoded value is decoded
// where it lies.
std::string TakeFormField(HttpRequest& req, std::string_view name);

// True when the request announces a body longer than limit.
bool AnnouncesLargerBody(const HttpRequest& req, std::size_t limit = kFormBodyLimit);

}  // namespace kiv::processor
