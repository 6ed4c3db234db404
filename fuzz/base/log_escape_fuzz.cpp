// Whatever bytes reach a message, a target, a field name or value, or a list element, the file
// form of the line holds no control byte (below 0x20, or 0x7f) except its final line feed, and the
// room set aside for a line written in place holds it, with or without colour.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace log = tavrel::base::log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Cut the input into five parts at 0xff 0xfe markers, so every part can hold any byte.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (parts.size() < 4) {
    const std::size_t cut = input.find("\xff\xfe", pos);
    if (cut == std::string_view::npos) break;
    parts.push_back(input.substr(pos, cut - pos));
    pos = cut + 2;
  }
  parts.push_back(input.substr(pos));
  parts.resize(5);

  const std::vector<std::string> list{std::string(parts[4]), std::string(parts[0])};
  const log::Field fields[] = {{parts[2], parts[3]}, {"list", list}, {"n", -1}};
  const log::EventView event{std::chrono::system_clock::now(), log::Level::kWarn, parts[1], parts[0], fields};
  for (const bool colour : {true, false}) {
    std::string grown;
    log::format_line(grown, event, colour);
    std::string in_place(log::line_bound(event, colour), '\0');
    const char* const end = log::write_line(in_place.data(), event, colour);
    if (grown.size() > in_place.size() || std::string_view(in_place.data(), static_cast<std::size_t>(end - in_place.data())) != grown) {
      std::abort();
    }
  }
  std::string line;
  log::format_line(line, event, false);
  if (line.empty() || line.back() != '\n') std::abort();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
