#pragma once

// What the QA chain module's files share: completing and writing a record, with or without
// shortening, and the shortening itself.

#include <cstddef>
#include <string_view>

#include "json/value.h"
#include "platform/result.h"
#include "qa_chain/writer.h"

namespace telmir::qa {

// `append`; with `may_shorten`, a line over the limit first has its longest outside texts
// shortened until it fits.
Result<json::Node> complete_and_write(QaChainWriter& writer, json::Node record, bool may_shorten);

// Shortens text from outside in the record (whose envelope values already have their final
// lengths) until its canonical line, `length` bytes now, fits; stops when the longest string is
// too short to shorten.
void shorten_to_fit(json::Node& record, std::size_t length);

// The seven keys every QA record carries.
bool is_envelope_key(std::string_view key);

}  // namespace telmir::qa
