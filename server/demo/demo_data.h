// The demonstration data provider "DEMO_CLIENTS": 250 clients with the fields ID, NAME, CREATED
// and BALANCE, the header fields ROW_COUNT and TOTAL_BALANCE, and the parameter NAME_PREFIX. The
// server answers get_metadata for it and DATASETFETCH fetches of its rows, in pages that continue
// after the ID given as the index value. Stateless; safe from many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/xml.h"

namespace sarnol {

inline constexpr char kDemoProvider[] = "DEMO_CLIENTS";

// The metadata reply of the provider: an element with the children fields, header and params,
// each holding one element per definition with the attributes type, name, len and scale. Raises
// ENError for an unknown provider.
std::string DemoMetadataReply(const std::string& provider);

// The reply to a DATASETFETCH task. Raises ENError for an unknown provider, field, parameter or
// index, or a value list that cannot be read.
std::string DemoFetchReply(const XmlElement& task);

// A value list of a fetch request: "emptyArray" (or an empty text) for no values, otherwise the
// values each ended by ";" but the last, with "\" making the next character literal. Raises
// ENError for a "\" at the very end.
std::vector<std::string> ParseValueList(std::string_view text);

// The packet text of values: each value's "\", ";", line feed and ">" preceded by "\" (so that
// the text never closes its CDATA section), carriage returns left out; each value followed by ";",
// the last of a row by a line feed.
void AppendPacketRow(const std::vector<std::string>& values, std::string& out);

}  // namespace sarnol
