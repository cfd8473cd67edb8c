// Encoding and decoding Event messages with the link's own codec, against
// libprotobuf's generated classes on the same values. Prints the ratio
// (own / generated); target: at most 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "project_manager.pb.h"
#include "projectmanagerservice/proto.hpp"

namespace pm = pellam::projectmanagerservice::proto;
namespace gen = Yevo::Quillon::ProjectManager::Proto;

namespace {

using pellam::bench::best_microseconds;

}  // namespace

int main() {
  constexpr int kEvents = 20000;
  std::vector<pm::Event> own;
  std::vector<gen::Event> theirs(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    // One event in four is a colour list (i = 3, 7, 11 and so on), so the 20,000 events split into
    // 5,000 colour lists and 15,000 requests.
    if (i % 4 == 3) {
      pm::ColorsEvent c;
      for (int k = 0; k < 6; ++k) c.colors.push_back({"colour " + std::to_string(k), "#a0b0c" + std::to_string(k), k % 2 == 0});
      own.push_back(pm::Event{c});
      auto* g = theirs[i].mutable_colors();
      // Copied from the values just built, so both codecs work on equal messages.
      for (const auto& x : c.colors) {
        auto* gc = g->add_colors();
        gc->set_name(x.name);
        gc->set_hex(x.hex);
        gc->set_used(x.used);
      }
    } else {
      // The number added has 12 digits for every i, which keeps each id at the 36 characters of a
      // UUID: i = 7 ends in 100000000007.
      pm::Project p{"0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i), "Patient " + std::to_string(i), "#00ff00"};
      // The action cycles through 1 to 5: i = 4 gives 5, i = 5 gives 1 again.
      own.push_back(pm::Event{pm::Request{1 + i % 5, p}});
      auto* r = theirs[i].mutable_request();
      r->set_action(static_cast<gen::Action>(1 + i % 5));
      r->mutable_project()->set_id(p.id);
      r->mutable_project()->set_name(p.name);
      r->mutable_project()->set_color(p.color);
    }
  }
  // Both sides encode into a string per event that is kept from run to
  // run, so neither allocates once its strings have grown.
  std::vector<std::string> wire(kEvents), gen_wire(kEvents);
  // Every timed loop adds to this sum and the exit code reads it, so the compiler cannot drop the
  // work as unused.
  std::size_t sink = 0;
  const int runs = 15;
  const double gen_enc = best_microseconds(runs, [&] {
    for (int i = 0; i < kEvents; ++i) {
      theirs[i].SerializeToString(&gen_wire[i]);
      sink += gen_wire[i].size();
    }
  });
  const double own_enc = best_microseconds(runs, [&] {
    for (int i = 0; i < kEvents; ++i) {
      wire[i].clear();
      pm::encode_to(own[i], wire[i]);
      sink += wire[i].size();
    }
  });
  // Both decoders read the bytes in wire, which the own encoder filled above, so this has to come
  // after that run. One message object is reused here, and ParseFromString clears it before each
  // parse.
  const double gen_dec = best_microseconds(runs, [&] {
    gen::Event e;
    for (int i = 0; i < kEvents; ++i) sink += e.ParseFromString(wire[i]);
  });
  // Each call yields a fresh result, and has_value() adds 1 for a message that decoded.
  const double own_dec = best_microseconds(runs, [&] {
    for (int i = 0; i < kEvents; ++i) sink += pm::decode(wire[i]).has_value();
  });
  std::printf("projectmanagerservice/codec: %d events\n", kEvents);
  std::printf("  encode  generated %9.1f us (baseline)  own %9.1f us  ratio %.3f\n", gen_enc, own_enc, own_enc / gen_enc);
  std::printf("  decode  generated %9.1f us (baseline)  own %9.1f us  ratio %.3f\n", gen_dec, own_dec, own_dec / gen_dec);
  std::printf("  target: ratio at most 1.5\n");
  // Below 1 means the own codec is the faster: 3,000 us against 2,000 us gives 1.5, just at the
  // limit.
  pellam::bench::report("project-manager Event encode / libprotobuf (time)", own_enc / gen_enc, 1.5, true);
  pellam::bench::report("project-manager Event decode / libprotobuf (time)", own_dec / gen_dec, 1.5, true);
  return sink == 0 ? 1 : 0;
}
