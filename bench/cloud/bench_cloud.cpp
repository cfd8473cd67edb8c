// Cloud client benchmarks, each against a baseline run side by side:
//  1. create_channel + one unary call (what every transfer step pays) vs a
//     unary call on a channel that is already open;
//  2. NewProject encode/decode with our codec vs libprotobuf's generated code.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_report.hpp"
#include "cloud/calls.hpp"
#include "cloud.pb.h"
#include "test_server.hpp"

using namespace pellam::cloud;
using Clock = std::chrono::steady_clock;

// Mean microseconds per call of f over n back-to-back calls: one clock pair around the whole loop,
// so the cost of reading the clock is spread over n. 100 calls taking 250 ms in total give 2500
// us. n must be above 0, as it is the divisor.
template <class F>
double per_op_us(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

int main() {
  const std::string pki = PELLAM_TEST_PKI_DIR;
  auto srv = testing::TestServer::start(testing::read_file(pki + "/leaf-chain.pem"), testing::read_file(pki + "/leaf.key"));
  if (!srv) return 1;
  cloud::PingResponse pr;
  pr.set_status(true);
  // One scripted reply serves both ping loops below, so the two sides get the same answer and
  // differ only in how the channel is obtained.
  srv->script(path::kPing, testing::Reply{{pr.SerializeAsString()}});
  const std::string host = srv->host();

  const int n = 100;
  const double fresh = per_op_us(n, [&] { (void)health_check(host); });
  // Opened outside the timed lambda, so the second figure holds the call alone and the ratio shows
  // what opening a channel adds.
  auto ch = create_channel(host);
  if (!ch) return 1;
  const double reused = per_op_us(n, [&] { (void)health_service_ping(*ch, {}, PingRequest{"health-check"}); });
  std::printf("channel+call: %.1f us/op, call on open channel: %.1f us/op, ratio %.2f\n", fresh, reused,
              fresh / reused);

  NewProject p;
  p.id = "0b7c2f0e-1111-4c1d-9a3e-123456789abc";
  p.patient_first_name = "Ada";
  p.patient_last_name = "Lovelace";
  p.case_name = "crown";
  p.case_type = 2;
  p.notes = std::string(200, 'n');
  // Eight teeth with idxs 11 to 18, so the repeated nested message is exercised as well as the
  // flat fields.
  for (int i = 0; i < 8; ++i) {
    pellam::model::Teeth t;
    t.idxs = {static_cast<unsigned>(11 + i)};
    t.type = "crown";
    t.material = "zirconia";
    t.shade = "A2";
    p.teeth.push_back(t);
  }
  p.bridges = {11, 12, 13};
  p.created_at = 1700000000000;
  p.project_type = pellam::model::Framework{1, 2, 3, 4, 5};
  const std::string wire = encode(p);
  cloud::NewProject g;
  // The libprotobuf message is filled from our own encoding, so both encoders write the same
  // project and both decoders read the same bytes.
  g.ParseFromString(wire);

  const int m = 200000;
  // Collects a size from each result so the compiler can't drop the work as unused. The exit
  // status reads it at the end: a sum of 0 gives 1.
  std::size_t sink = 0;
  const double ours_enc = per_op_us(m, [&] { sink += encode(p).size(); });
  const double pb_enc = per_op_us(m, [&] { sink += g.SerializeAsString().size(); });
  const double ours_dec = per_op_us(m, [&] { sink += decode<NewProject>(wire)->teeth.size(); });
  // The message is built and destroyed inside the timed body, matching our decode, which also
  // yields a new object on each call.
  const double pb_dec = per_op_us(m, [&] {
    cloud::NewProject x;
    x.ParseFromString(wire);
    sink += x.teeth_size();
  });
  std::printf("NewProject encode: ours %.3f us, libprotobuf %.3f us, ratio %.2f\n", ours_enc, pb_enc, ours_enc / pb_enc);
  std::printf("NewProject decode: ours %.3f us, libprotobuf %.3f us, ratio %.2f\n", ours_dec, pb_dec, ours_dec / pb_dec);
  pellam::bench::report_info("create_channel + call / call on an open channel (time)", fresh / reused);
  // Met while our median-free mean is at most 1.5 times libprotobuf's: 0.6 us against 0.4 us is
  // exactly 1.5 and still passes.
  pellam::bench::report("NewProject encode / libprotobuf (time)", ours_enc / pb_enc, 1.5, true);
  pellam::bench::report("NewProject decode / libprotobuf (time)", ours_dec / pb_dec, 1.5, true);
  return sink == 0;
}
