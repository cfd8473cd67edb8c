// Reading the whole work-parameter database document.
#pragma once

#include <expected>
#include <istream>
#include <span>
#include <string>

#include "exocad_config/records.hpp"
#include "exocad_config/xml_reader.hpp"

namespace pellam::exocad_config {

// Reads the root element as a WorkParameterDB; nothing after its end tag is read.
std::expected<WorkParameterDB, ReadError> read_work_parameter_db(XmlPullReader& reader);
std::expected<WorkParameterDB, ReadError> read_work_parameter_db(std::istream& in);

// "XML parse error: " followed by the reader's description on failure.
std::expected<WorkParameterDB, std::string> parse_work_parameter_db(std::span<const unsigned char> bytes);

}  // namespace pellam::exocad_config
