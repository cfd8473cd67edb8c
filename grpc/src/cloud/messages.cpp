/*
 * Turns the cloud messages into protobuf bytes and back. Going out, encoded_len, encode_to and
 * encode all run the same write overload for a message, over a measuring writer or a real one, so
 * size and content come from one field list. Coming in, decode hands decode_message a small
 * handler that takes a field's key: it reads the field and returns true, returns false for a
 * number it has no case for, or returns the read's error. Nested records are decoded the same way,
 * with a depth passed down. NewProject and its parts have their field numbers in both halves,
 * which must change together.
 */
#include "cloud/messages.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>


namespace pellam::cloud {

namespace {

using namespace wire;


// Each write overload is a message's field list. It is a template over the writer because len_of
// runs it to count bytes and encode_into runs it again to store them. The numbers are the wire
// contract: renumbering a field makes the peer read it as another one.
template <class W>
void write(W& w, const PingRequest& m) { plain_string(w, 1, m.message); }
template <class W>
void write(W& w, const UploadUrlRequest& m) {
  plain_string(w, 1, m.key);
  plain_string(w, 2, m.sha256);
}
template <class W>
void write(W& w, const DownloadUrlRequest& m) { plain_string(w, 1, m.prefix); }
template <class W>
void write(W& w, const DeleteUrlRequest& m) { plain_string(w, 1, m.key); }
template <class W>
void write(W& w, const FilesExistRequest& m) {
  plain_string(w, 1, m.project_id);
  repeated_string(w, 2, m.filenames);
}
// The file names are field 3 here but field 2 in FilesExistRequest, so the two lists are not
// interchangeable although both start with project_id.
template <class W>
void write(W& w, const ProjectFilesRequest& m) {
  plain_string(w, 1, m.project_id);
  plain_int32(w, 2, m.state);
  repeated_string(w, 3, m.filenames);
}
template <class W>
void write(W& w, const DownloadRequest& m) { plain_string(w, 1, m.file_id); }
// The chunk is raw file data, yet it goes through the string helper: protobuf's string and bytes
// fields share one wire form, a length followed by the bytes.
template <class W>
void write(W& w, const UploadChunk& m) { plain_string(w, 1, m.bytes); }

// Mirrored by decode_teeth, number for number. Only idxs is a list; the other fields are optional
// strings, so a missing value stays distinct from an empty one in the record.
template <class W>
void write(W& w, const Teeth& t) {
  packed_uint32(w, 1, t.idxs);
  opt_string(w, 2, t.type);
  opt_string(w, 3, t.indication);
  opt_string(w, 4, t.material_category);
  opt_string(w, 5, t.material);
  opt_string(w, 6, t.shade);
  opt_string(w, 7, t.implant_based);
  opt_string(w, 8, t.abutment_material);
  opt_string(w, 9, t.abutment_color);
  opt_string(w, 10, t.additional_scans);
  opt_string(w, 11, t.additional_design_steps);
  opt_string(w, 12, t.clamp_tooth);
}
// The two connector fields are optional and go through opt_int32, while the rest are plain
// numbers. The numbering has to match the order of names and members that decode_new_project gives
// decode_ints for this type, since that order is what assigns numbers on the way back.
template <class W>
void write(W& w, const model::SlmFramework& m) {
  plain_int32(w, 1, m.design_type);
  opt_int32(w, 2, m.transversal_connector);
  plain_int32(w, 3, m.material);
  plain_int32(w, 4, m.finish);
  opt_int32(w, 5, m.transversal_connector_lj);
}
template <class W>
void write(W& w, const model::Framework& m) {
  plain_int32(w, 1, m.material);
  plain_int32(w, 2, m.finish);
  plain_int32(w, 3, m.retention);
  plain_int32(w, 4, m.pin);
  plain_int32(w, 5, m.grain);
}
// There is nothing to write: the choice of this alternative is carried entirely by the field
// number, 13, under which NewProject nests the empty record.
template <class W>
void write(W&, const model::FreeMode&) {}
template <class W>
void write(W& w, const model::FullDenture& m) {
  plain_int32(w, 1, m.model_type);
  plain_int32(w, 2, m.model);
  plain_int32(w, 3, m.articulator);
  plain_int32(w, 4, m.impression);
  plain_int32(w, 5, m.copy_denture);
}
template <class W>
void write(W& w, const model::Impression& m) { plain_int32(w, 1, m.impression_type); }
// Close to FullDenture but not the same: articulator is optional here, and field 4 is
// bite_registration where FullDenture has impression.
template <class W>
void write(W& w, const model::Prosthetic& m) {
  plain_int32(w, 1, m.model_type);
  plain_int32(w, 2, m.model);
  opt_int32(w, 3, m.articulator);
  opt_int32(w, 4, m.bite_registration);
}
// The overloads for Teeth and the payloads must stay above this one. Their types belong to
// namespace model, so argument-dependent lookup would not find functions in this unnamed
// namespace, and only what is declared before this template is seen.
template <class W>
void write(W& w, const NewProject& m) {
  plain_string(w, 1, m.id);
  plain_string(w, 2, m.patient_first_name);
  plain_string(w, 3, m.patient_last_name);
  plain_string(w, 4, m.case_number);
  plain_string(w, 5, m.case_name);
  plain_int32(w, 6, m.case_type);
  // Number 7 is skipped. decode_new_project has no case for it either, so an incoming field 7 is
  // reported as not handled.
  plain_string(w, 8, m.notes);
  // Writes one record per tooth, all under number 9 and in vector order; an empty list writes
  // nothing. The decoder appends them one at a time, which keeps that order.
  for (const auto& t : m.teeth) nested(w, 9, [&](auto& sub) { write(sub, t); });
  packed_uint32(w, 10, m.bridges);
  if (m.project_type) {
    // The variant index is the cloud's numbering: fields 11 to 16.
    const auto field = static_cast<std::uint32_t>(11 + m.project_type->index());
    // visit fixes the payload's static type, which selects the matching write overload. The
    // alternatives must keep the order of cases 11 to 16 in decode_new_project: index 3 gives 11 +
    // 3 = 14, which is read back as FullDenture. Inserting an alternative in the middle would
    // shift every later one to a wrong number.
    std::visit([&](const auto& payload) { nested(w, field, [&](auto& sub) { write(sub, payload); }); },
               *m.project_type);
  }
  opt_int64(w, 17, m.created_at);
  plain_string(w, 18, m.scanner_data_source);
}

// Runs the field list without producing output, so the cost is a full walk over the message,
// including its nested records.
template <class T>
std::size_t len_of(const T& m) {
  return measured([&](auto& w) { write(w, m); });
}
template <class T>
std::string encode_string(const T& m) {
  return encoded([&](auto& w) { write(w, m); });
}
// Measures first and writes second. BufWriter gets a bare pointer and no size, so the comparison
// with buf.size() is what keeps the write inside the buffer, and it must come before it. A message
// of 12 bytes and a buffer of 8 give EncodeError{12, 8} with nothing written; a buffer of exactly
// 12 is enough. On success the result is the number of bytes used, which may be less than the
// buffer holds.
template <class T>
std::expected<std::size_t, EncodeError> encode_into(const T& m, std::span<char> buf) {
  const std::size_t n = len_of(m);
  if (n > buf.size()) return std::unexpected(EncodeError{n, buf.size()});
  BufWriter w{buf.data()};
  write(w, m);
  return n;
}

// ---------------------------------------------------------------------------

#define FIELD PELLAM_WIRE_FIELD
#define TRY_ASSIGN PELLAM_WIRE_TRY_ASSIGN

// Takes the depth as an argument because it serves two callers: decode<DownloadObject> passes the
// full limit, and decode<DownloadResponse> passes what is left one level down. A hash that is
// absent leaves the optional empty, while one that is present but empty gives an empty string.
std::expected<DownloadObject, DecodeError> decode_download_object(std::string_view b, int depth) {
  return decode_message<DownloadObject>(
      b, depth, "DownloadObject",
      [](DownloadObject& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        switch (k.field) {
          case 1: FIELD("url"); TRY_ASSIGN(m.url, read_string(rd, k)); return true;
          case 2: FIELD("hash"); TRY_ASSIGN(m.hash, read_string(rd, k)); return true;
        }
        return false;
      });
}

// Into a plain or an optional int32 member.
template <class Dst>
std::expected<bool, DecodeError> int32_into(Dst& dst, Reader& rd, Reader::Key k) {
  // Assigning to an optional member engages it even when the value read is 0, so a field that was
  // sent as zero remains distinguishable from one that never came.
  TRY_ASSIGN(dst, read_int32(rd, k));
  return true;
}

std::expected<Teeth, DecodeError> decode_teeth(std::string_view b, int depth) {
  return decode_message<Teeth>(
      b, depth, "Teeth",
      [](Teeth& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        // Cases 2 to 12 only set the field name and the destination, then share the read below the
        // switch. The list case and the default return earlier, so slot is set whenever that read
        // is reached. A new string field needs both its name and its slot.
        std::optional<std::string>* slot = nullptr;
        switch (k.field) {
          case 1: {
            FIELD("idxs");
            if (auto e = read_uint32s(rd, k, m.idxs); !e) return Err(e.error());
            return true;
          }
          case 2: FIELD("type"); slot = &m.type; break;
          case 3: FIELD("indication"); slot = &m.indication; break;
          case 4: FIELD("material_category"); slot = &m.material_category; break;
          case 5: FIELD("material"); slot = &m.material; break;
          case 6: FIELD("shade"); slot = &m.shade; break;
          case 7: FIELD("implant_based"); slot = &m.implant_based; break;
          case 8: FIELD("abutment_material"); slot = &m.abutment_material; break;
          case 9: FIELD("abutment_color"); slot = &m.abutment_color; break;
          case 10: FIELD("additional_scans"); slot = &m.additional_scans; break;
          case 11: FIELD("additional_design_steps"); slot = &m.additional_design_steps; break;
          case 12: FIELD("clamp_tooth"); slot = &m.clamp_tooth; break;
          default: return false;
        }
        TRY_ASSIGN(*slot, read_string(rd, k));
        return true;
      });
}

// Reads a payload record of int32 fields; fields[i] is field number i+1.
template <class Payload, class... Members>
std::expected<Payload, DecodeError> decode_ints(std::string_view b, int depth, const char* name,
                                                std::initializer_list<const char*> names, Members... members) {
  return decode_message<Payload>(
      b, depth, name,
      [&](Payload& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        std::expected<bool, DecodeError> out = false;
        // The fold walks the members in order, raising i each time, and stops at the first match
        // through the short circuit of ||. For field 3, i passes 1 and 2, matches at 3, takes
        // names.begin()[2] and reads into the third member. The names list and the member pointers
        // therefore need equal length and the same order. A number past the last member matches
        // nothing, and out stays false.
        std::uint32_t i = 1;
        (void)((k.field == i++ ? (field_name = names.begin()[k.field - 1], out = int32_into(m.*members, rd, k), true)
                               : false) ||
               ...);
        return out;
      });
}

// Plain fields are assigned, so a repeated one keeps its last value, while each teeth record adds
// an entry. Handlers capture m by reference and run during the decode, so entries land directly in
// the result.
std::expected<NewProject, DecodeError> decode_new_project(std::string_view b, int depth) {
  return decode_message<NewProject>(
      b, depth, "NewProject",
      [&](NewProject& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        // sub hands a nested record's bytes and depth to the given function under the current key.
        auto sub = [&](auto&& fn) { return read_message(rd, k, fn); };
        // variant accepts the decoded result of whichever payload type the case produced. On
        // failure it passes the error on and leaves project_type as it was; on success it replaces
        // the whole value. If several of fields 11 to 16 arrive, the last one wins and nothing of
        // the earlier ones is merged in.
        auto variant = [&](auto decoded) -> std::expected<bool, DecodeError> {
          if (!decoded) return Err(decoded.error());
          m.project_type = std::move(*decoded);
          return true;
        };
        switch (k.field) {
          case 1: FIELD("id"); TRY_ASSIGN(m.id, read_string(rd, k)); return true;
          case 2: FIELD("patient_first_name"); TRY_ASSIGN(m.patient_first_name, read_string(rd, k)); return true;
          case 3: FIELD("patient_last_name"); TRY_ASSIGN(m.patient_last_name, read_string(rd, k)); return true;
          case 4: FIELD("case_number"); TRY_ASSIGN(m.case_number, read_string(rd, k)); return true;
          case 5: FIELD("case_name"); TRY_ASSIGN(m.case_name, read_string(rd, k)); return true;
          case 6: FIELD("case_type"); return int32_into(m.case_type, rd, k);
          case 8: FIELD("notes"); TRY_ASSIGN(m.notes, read_string(rd, k)); return true;
          case 9:
            FIELD("teeth");
            return sub([&](std::string_view s, int d) -> std::expected<bool, DecodeError> {
              auto t = decode_teeth(s, d);
              if (!t) return Err(t.error());
              m.teeth.push_back(std::move(*t));
              return true;
            });
          case 10: {
            FIELD("bridges");
            if (auto e = read_uint32s(rd, k, m.bridges); !e) return Err(e.error());
            return true;
          }
          case 11:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              // The order of names and members is the field numbering: transversal_connector_lj
              // stands fifth and is field 5, as in the write overload. Append new fields at the
              // end of both lists.
              return variant(decode_ints<model::SlmFramework>(
                  s, d, "SlmFramework",
                  {"design_type", "transversal_connector", "material", "finish", "transversal_connector_lj"},
                  &model::SlmFramework::design_type, &model::SlmFramework::transversal_connector,
                  &model::SlmFramework::material, &model::SlmFramework::finish,
                  &model::SlmFramework::transversal_connector_lj));
            });
          case 12:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Framework>(
                  s, d, "Framework", {"material", "finish", "retention", "pin", "grain"},
                  &model::Framework::material, &model::Framework::finish, &model::Framework::retention,
                  &model::Framework::pin, &model::Framework::grain));
            });
          case 13:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              // The record has no fields to read, but it is still decoded, so that malformed
              // content is an error and a good record sets project_type to FreeMode.
              return variant(decode_message<model::FreeMode>(
                  s, d, "FreeMode",
                  [](model::FreeMode&, Reader&, Reader::Key, const char*&) -> std::expected<bool, DecodeError> {
                    return false;
                  }));
            });
          case 14:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::FullDenture>(
                  s, d, "FullDenture", {"model_type", "model", "articulator", "impression", "copy_denture"},
                  &model::FullDenture::model_type, &model::FullDenture::model, &model::FullDenture::articulator,
                  &model::FullDenture::impression, &model::FullDenture::copy_denture));
            });
          case 15:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Impression>(s, d, "Impression", {"impression_type"},
                                                            &model::Impression::impression_type));
            });
          case 16:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Prosthetic>(
                  s, d, "Prosthetic", {"model_type", "model", "articulator", "bite_registration"},
                  &model::Prosthetic::model_type, &model::Prosthetic::model, &model::Prosthetic::articulator,
                  &model::Prosthetic::bite_registration));
            });
          case 17: FIELD("created_at"); TRY_ASSIGN(m.created_at, read_int64(rd, k)); return true;
          case 18: FIELD("scanner_data_source"); TRY_ASSIGN(m.scanner_data_source, read_string(rd, k)); return true;
        }
        return false;
      });
}

}  // namespace

std::string EncodeError::display() const {
  return fmt::format("failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
                     required, remaining);
}


// Defines the three functions that the header declares for a type. A type declared there without a
// line below compiles but fails to link when used. Teeth has no line because it is written only
// inside NewProject.
#define PELLAM_CLOUD_ENCODE_IMPL(T)                                                                      \
  std::size_t encoded_len(const T& m) { return len_of(m); }                                             \
  std::expected<std::size_t, EncodeError> encode_to(const T& m, std::span<char> buf) { return encode_into(m, buf); } \
  std::string encode(const T& m) { return encode_string(m); }

PELLAM_CLOUD_ENCODE_IMPL(PingRequest)
PELLAM_CLOUD_ENCODE_IMPL(UploadUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(DownloadUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(DeleteUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(FilesExistRequest)
PELLAM_CLOUD_ENCODE_IMPL(ProjectFilesRequest)
PELLAM_CLOUD_ENCODE_IMPL(DownloadRequest)
PELLAM_CLOUD_ENCODE_IMPL(UploadChunk)
PELLAM_CLOUD_ENCODE_IMPL(NewProject)

template <>
std::expected<PingResponse, DecodeError> decode<PingResponse>(std::string_view b) {
  return decode_message<PingResponse>(b, kRecursionLimit, "PingResponse",
                         [&](PingResponse& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           switch (k.field) {
                             case 1: FIELD("message"); TRY_ASSIGN(m.message, read_string(rd, k)); return true;
                             case 2: FIELD("timestamp"); TRY_ASSIGN(m.timestamp, read_varint(rd, k)); return true;
                             case 3: FIELD("status"); TRY_ASSIGN(m.status, read_bool(rd, k)); return true;
                           }
                           return false;
                         });
}

// Shared by the replies whose single field is number 1. The member pointer names the destination,
// and text picks the reader: read_string for PresignedUrl and Uuid, read_bytes for Blob, whose
// content need not be text. If the field never comes, the member keeps its default, an empty
// string, and the decode does not fail for it.
template <class T, class Member>
std::expected<T, DecodeError> one_field(std::string_view b, const char* msg, const char* field, Member member,
                                        bool text) {
  return decode_message<T>(b, kRecursionLimit, msg,
                         [&](T& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           field_name = field;
                           TRY_ASSIGN(m.*member, text ? read_string(rd, k) : read_bytes(rd, k));
                           return true;
                         });
}

template <>
std::expected<PresignedUrl, DecodeError> decode<PresignedUrl>(std::string_view b) {
  return one_field<PresignedUrl>(b, "PresignedUrl", "url", &PresignedUrl::url, true);
}
template <>
std::expected<Uuid, DecodeError> decode<Uuid>(std::string_view b) {
  return one_field<Uuid>(b, "Uuid", "value", &Uuid::value, true);
}
template <>
std::expected<Blob, DecodeError> decode<Blob>(std::string_view b) {
  return one_field<Blob>(b, "Blob", "bytes", &Blob::bytes, false);
}
// Every field is declined, so extra fields in the reply are not stored, but the bytes still pass
// through decode_message.
template <>
std::expected<Empty, DecodeError> decode<Empty>(std::string_view b) {
  return decode_message<Empty>(
      b, kRecursionLimit, "Empty",
      [](Empty&, Reader&, Reader::Key, const char*&) -> std::expected<bool, DecodeError> { return false; });
}
template <>
std::expected<DownloadObject, DecodeError> decode<DownloadObject>(std::string_view b) {
  return decode_download_object(b, kRecursionLimit);
}
template <>
std::expected<DownloadResponse, DecodeError> decode<DownloadResponse>(std::string_view b) {
  return decode_message<DownloadResponse>(b, kRecursionLimit, "DownloadResponse",
                         [&](DownloadResponse& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           FIELD("resp");
                           // The wire type is checked before the length is read, because for any
                           // other type the bytes that follow are not a length.
                           if (auto e = expect_wire(k, Len); !e) return Err(e.error());
                           auto s = rd.length_delimited();
                           if (!s) return Err(s.error());
                           // One level is spent on the nested object, so nesting stays bounded by
                           // the limit given at the top.
                           auto o = decode_download_object(*s, rd.depth() - 1);
                           if (!o) return Err(o.error());
                           m.resp.push_back(std::move(*o));
                           return true;
                         });
}
// Names are collected in the order received, with duplicates kept; a reply without field 1 gives
// an empty list.
template <>
std::expected<FileExistenceResponse, DecodeError> decode<FileExistenceResponse>(std::string_view b) {
  return decode_message<FileExistenceResponse>(b, kRecursionLimit, "FileExistenceResponse",
                         [&](FileExistenceResponse& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           FIELD("existing_filenames");
                           auto s = read_string(rd, k);
                           if (!s) return Err(s.error());
                           m.existing_filenames.push_back(std::move(*s));
                           return true;
                         });
}
template <>
std::expected<NewProject, DecodeError> decode<NewProject>(std::string_view b) {
  return decode_new_project(b, kRecursionLimit);
}

}  // namespace pellam::cloud
