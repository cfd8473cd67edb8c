/*
 * Runs the record reader over an XML document given as a reader, a stream or bytes; the latter two
 * build a temporary reader first. Only parse_work_parameter_db reduces the structured error to a
 * message string.
 */
#include "exocad_config/work_parameter_db.hpp"

namespace pellam::exocad_config {

std::expected<WorkParameterDB, ReadError> read_work_parameter_db(XmlPullReader& reader) {
  return read_record<WorkParameterDB>(reader);
}

std::expected<WorkParameterDB, ReadError> read_work_parameter_db(std::istream& in) {
  XmlPullReader reader(in);
  return read_work_parameter_db(reader);
}

std::expected<WorkParameterDB, std::string> parse_work_parameter_db(std::span<const unsigned char> bytes) {
  XmlPullReader reader(bytes, XmlPullReader::kDefaultChunk);
  auto db = read_work_parameter_db(reader);
  if (!db) return std::unexpected("XML parse error: " + db.error().message);
  return std::move(*db);
}

}  // namespace pellam::exocad_config
