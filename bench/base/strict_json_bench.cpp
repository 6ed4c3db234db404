// The strict JSON reader against nlohmann's own parser on the line the MCP server reads most: a
// `tools/call` request of about 2 KiB.
//   BM_StrictJsonRead   read_strict (scan, repeated-name check, ordered_json and spans)   <= 1.5x
//                       floor: nlohmann::ordered_json::parse of the same line
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "bench/support/ratio.hpp"

namespace {

// A message-send call with the members a host sends, a text with escapes and non-ASCII letters,
// and a progress token, padded to about 2 KiB by the text.
std::string tools_call_line() {
  std::string text;
  const std::string sentence =
      "Hello Bob, the report is ready \\u2014 see \\\"Q3 numbers\\\" attached.\\n"
      "Grüße aus Zürich, à bientôt ! ";
  while (text.size() < 1400) text += sentence;
  std::string line = R"({"jsonrpc":"2.0","id":1842,"method":"tools/call","params":{"name":"tavrel_message_send",)"
                     R"("arguments":{"contact_id":"0197a1c2-5e8f-7b3d-9a41-2c6e8f0d1b73","text":")" +
                     text +
                     R"(","reply_to":null,"priority":"normal","ttl_seconds":86400,"attachments":[],)"
                     R"("labels":["work","q3"],"confirm":false},"_meta":{"progressToken":"c5b1f0a2-77e4-4f0e-8d1b-)"
                     R"(3a9c0e2f6d18","client":{"name":"claude-code","version":"1.0.71"}}}})";
  return line;
}

const std::string& request_line() {
  static const std::string line = [] {
    std::string l = tools_call_line();
    // The figure is about a 2 KiB line: a change that moves it far from that is a bench defect.
    if (l.size() < 1800 || l.size() > 2400) std::abort();
    return l;
  }();
  return line;
}

void BM_StrictJsonRead(benchmark::State& state) {
  const std::string& line = request_line();
  for (auto _ : state) {
    auto document = tavrel::base::json::read_strict(line);
    if (!document) state.SkipWithError(document.error().c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_StrictJsonReadFloor(benchmark::State& state) {
  const std::string& line = request_line();
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(line);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK(BM_StrictJsonRead);
BENCHMARK(BM_StrictJsonReadFloor);

const tavrel::bench::RatioRegistration kCheck({"BM_StrictJsonRead", "BM_StrictJsonReadFloor", 1.5});

}  // namespace
