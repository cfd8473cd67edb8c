// Shared benchmark helpers.
#pragma once

#include <expat.h>

#include <algorithm>
#include <string>

#include "bench_report.hpp"

namespace pellam::bench {

namespace detail {
inline void XMLCALL on_start(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL on_end(void*, const XML_Char*) {}
inline void XMLCALL on_text(void*, const XML_Char*, int) {}
}  // namespace detail

// The baseline of XML readers: expat with empty handlers over the same bytes,
// fed in 8 KiB pieces. False when expat rejects the document.
inline bool expat_empty(const std::string& doc) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetElementHandler(p, detail::on_start, detail::on_end);
  XML_SetCharacterDataHandler(p, detail::on_text);
  bool ok = true;
  constexpr std::size_t kChunk = 8192;
  for (std::size_t off = 0; off < doc.size() && ok; off += kChunk) {
    const std::size_t n = std::min(kChunk, doc.size() - off);
    ok = XML_Parse(p, doc.data() + off, static_cast<int>(n), 0) == XML_STATUS_OK;
  }
  ok = ok && XML_Parse(p, nullptr, 0, 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

}  // namespace pellam::bench
