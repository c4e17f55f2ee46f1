// Codec costs on the hot paths: every input event, every tile header, every
// signal and every folder listing goes through these.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/files.h"
#include "protocol/input.h"
#include "protocol/screen.h"
#include "protocol/signal.h"

namespace {

// The 40 attribute lines add 1070 bytes to the opening ones, so the decoder meets a text of many
// short lines.
std::string fakeSdp() {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 40; ++i)
    sdp += "a=some-attribute:value " + std::to_string(i) + "\r\n";
  return sdp;
}

void BM_SignalDecodeOffer(benchmark::State& state) {
  // Encoded once, outside the loop, so the figure is for decoding alone.
  std::string msg =
      protocol::EncodeSignal({.Type = "offer", .From = "0123456789abcdef", .SDP = fakeSdp()});
  for (auto _ : state)
    benchmark::DoNotOptimize(protocol::DecodeSignal(msg));
  // Counts the whole encoded message, not just the SDP in it, since that is the decoder's input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_SignalDecodeOffer);

void BM_SignalEncodeCandidate(benchmark::State& state) {
  // The candidate is encoded while the signal is built, before the loop, so the time is that of
  // EncodeSignal alone.
  protocol::Signal sig{.Type = "ice",
                       .To = "0123456789abcdef",
                       .Candidate = protocol::EncodeCandidate(
                           {.Candidate = "candidate:1 1 udp 2122260223 192.168.1.2 50000 typ host",
                            .SDPMid = "0",
                            .SDPMLineIndex = 0})};
  for (auto _ : state)
    benchmark::DoNotOptimize(protocol::EncodeSignal(sig));
}
BENCHMARK(BM_SignalEncodeCandidate);

// One iteration is an encode and a decode, so a slowdown in either shows in the same figure.
void BM_InputEventRoundTrip(benchmark::State& state) {
  protocol::InputEvent ev{.Type = "mouse", .X = 0.4321, .Y = 0.8765, .Action = "move"};
  for (auto _ : state)
    benchmark::DoNotOptimize(protocol::DecodeInputEvent(protocol::EncodeInputEvent(ev)));
}
BENCHMARK(BM_InputEventRoundTrip);

void BM_TileHeader(benchmark::State& state) {
  // The vector starts zeroed. The loop rewrites the header at its front, and the 4000 bytes behind
  // it stay zero.
  std::vector<uint8_t> msg(protocol::TileHeaderLen + 4000);
  for (auto _ : state) {
    protocol::PutTileHeader(
        std::span<uint8_t, protocol::TileHeaderLen>(msg.data(), protocol::TileHeaderLen), 640, 320,
        64, 64);
    benchmark::DoNotOptimize(protocol::DecodeTile(msg));
  }
}
BENCHMARK(BM_TileHeader);

void BM_FolderListing(benchmark::State& state) {
  protocol::FileMsg msg{.Op = "list-result", .Path = "/home/ann/Documents"};
  // The names and numbers differ from entry to entry, and one entry in ten has its flag set: 10 of
  // 100, or 200 of 2000.
  for (int i = 0; i < state.range(0); ++i) {
    msg.Entries.push_back(
        {"report-" + std::to_string(i) + ".pdf", 123456 + i, i % 10 == 0, 1700000000 + i});
  }
  std::string text = protocol::EncodeFileMsg(msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(protocol::DecodeFileMsg(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Two listings, one with 20 times the entries of the other, show whether the cost grows in step
// with the length; the bytes per second can be compared directly.
BENCHMARK(BM_FolderListing)->Arg(100)->Arg(2000);

}  // namespace
